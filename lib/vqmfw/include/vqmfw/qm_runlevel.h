// Run-level detection: sessions started while the system boots, shuts down
// or runs single-user are not audited.
//
// The current System V run level comes from the first of three sources that
// can tell: the login records' run-level record, the exit status of the
// run-level program (systemd hosts), the audit daemon. Log lines go to the
// framework logger "qm_runlevel" at DEBUG. Nothing here throws.
#pragma once

// The run level: 0..9, 1 for single-user ("S"); negative when no source
// could tell. The daemon is asked only when `allowDaemon` is set.
int GetCurrentRunlevel(bool allowDaemon);

// One source each; a run level or a negative value.
// The last RUN_LVL login record: its level, -errno without one, -256 for a
// character that is no level.
int GetCurrentRunlevelFromUtmp();
// The exit status 0..9 of the run-level program; -errno when it does not
// exist or cannot run, -1 for any other outcome.
int GetCurrentRunlevelFromSystemd();
// The daemon's answer after a reachability probe; -1 when it cannot tell.
int GetCurrentRunlevelFromQmd();

// Multi-user means run level 2, 3, 4 or 5. -1 asks GetCurrentRunlevel(true);
// a negative answer is not multi-user.
bool IsMultiUserRunlevel(int runLevel);

// An rc start-up script: the resolved path begins with "/etc/rc",
// "/sbin/rc" or "/etc/init.d/rc" and the file begins with "#!".
bool IsRcScript(const char* path);
