// The settings file: a private-profile INI file of "[Section]" lines and "key=value" lines.
//
// Format, as read and written here:
// - A line is a section header when its first non-blank character is '[' and it holds a ']';
//   the name is the text between them, trimmed. Text after the ']' is ignored.
// - Inside a section, a line whose first non-blank character is ';' is a comment. Any other
//   line with an '=' is a key: the key is the text before the first '=', the value the text
//   after it, both trimmed of blanks (space, tab, CR, VT, FF). Other lines are kept as they
//   stand and mean nothing. Lines before the first header belong to no section.
// - Section and key names match without regard to ASCII case. A section that appears more
//   than once reads as one section; within it the first occurrence of a key wins.
// - Lines end at LF; a CR before it belongs to the terminator. Lines may be of any length, the
//   file may hold any bytes and may lack a final newline.
//
// Every write reads the whole file, changes only the lines it must (comments, unknown lines,
// the spelling of existing names and the line endings all stay), and replaces the file
// atomically: the new text goes to a temporary file in the same folder, which is then renamed
// over the old one. A failed write leaves the old file as it was. New lines take the file's line
// ending (CR LF when its first line ends so, else LF).
//
// Reads are served from a copy of the file: the first read of a path reads the whole file and
// later reads of that path use the copy. A write, which reads the file afresh under the lock,
// leaves in the copy the text the file then has (a failed write drops the copy). So a change
// another program makes to the file is seen after ProfileDropCopy (the engine calls it as it
// closes, so that its next open reads the file as it then stands) or after this process's next
// write to the file.
//
// The functions are for the application's thread; they are not for interrupt time.
#pragma once

// Integer value of key in section, read like the classic integer reader: the value's leading
// decimal digits, with an optional sign ("12abc" is 12, "abc" is 0, values beyond the int range
// saturate). An absent key, an empty value or an unreadable file gives def.
int ProfileReadInt(const char* path, const char* section, const char* key, int def);

// Copies the value of key in section into buf (at most size - 1 characters, always terminated
// when size > 0), or def (null: "") when the key is absent or the file cannot be read. Returns
// the number of characters stored, terminator excluded. A value holding a NUL byte ends there.
int ProfileReadString(const char* path, const char* section, const char* key, const char* def,
                      char* buf, int size);

// Sets key in section to value, adding the section (at the end of the file) or the key (after
// the section's last key) when absent; the first existing occurrence is replaced in place and
// later duplicates are removed. A null value deletes every occurrence of the key in the section.
// The file is created when missing. Returns nonzero on success; 0 when the names or the value
// cannot be stored in the format (empty names, line breaks, '=' in a key, ']' in a section, a
// key starting with ';' or '['), the file cannot be read or the new file cannot be written.
int ProfileWriteString(const char* path, const char* section, const char* key, const char* value);

// Writes value as decimal text ("%d") through ProfileWriteString.
int ProfileWriteInt(const char* path, const char* section, const char* key, int value);

// Deletes every occurrence of the section with all its lines (keys, comments and other lines up
// to the next header). A missing file or section is success and writes nothing.
int ProfileDeleteSection(const char* path, const char* section);

// Drops the copy that reads are served from: the next read reads the file as it then stands.
void ProfileDropCopy();

// The name of the environment variable that, when set and not empty, gives the folder that holds
// the settings file in place of the engine library's own folder.
constexpr const char* kSettingsFolderVariable = "VIRIVU_CONFIG_DIR";

// Forms the settings file's full path: name in the folder given by kSettingsFolderVariable
// (created when missing), or else in the folder of the module that holds the address instance
// (as MakeExePathName) when the user may write there, or else (an installed library under /usr)
// in $XDG_CONFIG_HOME/virivu or ~/.config/virivu (created when missing). Returns nonzero when
// the path fit in size bytes; otherwise buf holds "".
int ProfileMakeSettingsPath(const void* instance, char* buf, int size, const char* name);
