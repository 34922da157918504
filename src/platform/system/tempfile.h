// Temporary files, created safely: the name is chosen and the file created in one step
// (mkstemps), so no other process can take the name in between.
#pragma once

// Creates a new empty file named "<prefix>XXXXXX.tmp" (six random characters) in folder, or in
// the system's temporary folder ($TMPDIR, else /tmp) when folder is null or empty, and stores
// its full path in buf. The file is created with permissions 0600 and left in place for the
// caller, who removes it. prefix may be null; a prefix holding '/' is refused. Returns nonzero
// on success; on failure (folder missing or not writable, path longer than size - 1) buf holds
// "" and nothing is created.
int CreateTempFile(const char* folder, const char* prefix, char* buf, int size);

// The folder CreateTempFile uses when none is given.
const char* SystemTempFolder();
