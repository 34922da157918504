// The engine's settings file, "VIRIVU.INI". It lies beside the engine library when the user may
// write in that folder, else in the user's $XDG_CONFIG_HOME/virivu (or ~/.config/virivu); the
// environment variable VIRIVU_CONFIG_DIR names another folder for it (tests, per-user setups).
#pragma once

constexpr int kConfigPathSize = 128;
extern char g_szConfigPath[kConfigPathSize];

// Forms g_szConfigPath (SeqOpen does this on every open). Nonzero when the path fit.
int FormConfigPath();

// Integer settings in section "Options"; an absent key gives the default.
int ReadConfigInt(const char* key, int defaultValue);
void WriteConfigInt(const char* key, int value);
