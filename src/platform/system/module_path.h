// Paths beside a module: the settings file lies in the folder of the engine library when the
// user may write there.
#pragma once

// Full path of `name` in the directory of the module that contains the address `instance`
// (a function or object of that module). Returns nonzero when the path fit in `size` bytes;
// otherwise the buffer holds "" and the result is 0.
int MakeExePathName(const void* instance, char* buffer, int size, const char* name);
