// "qmctl config": reading and changing one setting of the configuration
// file through the property library's write path (its lock file and atomic
// replacement), so an administrator never has to edit the file by hand
// while logins read it.
#pragma once

// Usage lines of the config commands and their exit statuses, for --help.
extern const char kConfigUsage[];

// Runs "config get KEY" or "config set KEY VALUE"; `argv[0]` is "config".
// Returns the exit status documented in kConfigUsage.
int RunConfigCommand(int argc, char** argv);
