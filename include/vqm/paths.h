// Fixed locations of the audit system.
//
// These are compile-time constants on purpose: an audited user controls their
// own environment and arguments, so nothing a user can set may move the
// configuration, the daemon socket or the policy lists. Tests change what is
// *at* these paths inside a private mount namespace instead.
#pragma once

namespace vqm::paths {

inline constexpr const char kConfigFile[] = "/etc/veltraneqm/veltraneqm.conf";
inline constexpr const char kConfigDir[] = "/etc/veltraneqm/";

// Daemon state directory; the socket name comes from "qmd.socket" under it.
inline constexpr const char kStateDir[] = "/var/veltraneqm";
inline constexpr const char kStateDirSlash[] = "/var/veltraneqm/";
inline constexpr const char kDefaultSocket[] = "/var/veltraneqm/audit";
// Where the stand-in daemon qmd records sessions unless told otherwise.
inline constexpr const char kQmdSpoolDir[] = "/var/veltraneqm/spool";
// The audit daemon's store (database and journal) unless "qmd.store.dir"
// names another directory.
inline constexpr const char kQmdStoreDir[] = "/var/veltraneqm/store";
inline constexpr const char kNoAutostart[] = "/var/veltraneqm/noautostart";
inline constexpr const char kAuditedShellList[] = "/var/veltraneqm/audited.lst";
inline constexpr const char kPropertiesTrace[] = "/var/veltraneqm/cproperties.log.%d";
inline constexpr const char kContinueWithoutQmd[] = "/var/QuillmarkSessionContWithoutQmd";
inline constexpr const char kClientEmergencyLog[] = "/var/log/veltraneqm_client.log";
// The system log's local socket.
inline constexpr const char kSyslogSocket[] = "/dev/log";

// Directory-client state and policy lists.
inline constexpr const char kKsetPrefix[] = "/var/veltranekx/kset.";
inline constexpr const char kKsetHost[] = "/var/veltranekx/kset.host";
inline constexpr const char kKsetSite[] = "/var/veltranekx/kset.site";
inline constexpr const char kKsetDomain[] = "/var/veltranekx/kset.domain";
inline constexpr const char kKsetZone[] = "/var/veltranekx/kset.zonename";
inline constexpr const char kApuList[] = "/etc/veltranekx/apu.lst";
inline constexpr const char kUidIgnore[] = "/etc/veltranekx/uid.ignore";
inline constexpr const char kUserIgnore[] = "/etc/veltranekx/user.ignore";

// Installed product tree.
inline constexpr const char kProductDir[] = "/usr/share/veltranekx/";
inline constexpr const char kProductLibDir[] = "/usr/share/veltranekx/lib64/";
inline constexpr const char kAuditTrailProxyLibrary[] =
    "/usr/share/veltranekx/lib64/libat_proxy.so";
inline constexpr const char kProductBinDir[] = "/usr/share/veltranekx/bin/";
inline constexpr const char kInstalledShell[] = "/usr/share/veltranekx/bin/vqmsh";
inline constexpr const char kRunLevelProgram[] = "/usr/share/veltranekx/bin/qmgetrunlvl";
inline constexpr const char kEmergencyShell[] = "/bin/qm.emergency.shell";

// System files.
inline constexpr const char kPasswd[] = "/etc/passwd";
inline constexpr const char kShells[] = "/etc/shells";
inline constexpr const char kDevTty[] = "/dev/tty";
inline constexpr const char kPtmx[] = "/dev/ptmx";
inline constexpr const char kPtc[] = "/dev/ptc";
inline constexpr const char kBinSh[] = "/bin/sh";
inline constexpr const char kSbinSh[] = "/sbin/sh";
inline constexpr const char kProcStat[] = "/proc/%d/stat";
inline constexpr const char kProcSelfStat[] = "/proc/self/stat";

// Read only by the test stand-ins of the platform pieces that are not part
// of this program (the directory-client library and the run-level program):
// what each stand-in answers.
inline constexpr const char kVapiStandinAnswers[] = "/etc/veltranekx/vapi-standin.answers";
inline constexpr const char kRunLevelStandinAnswer[] = "/etc/veltranekx/qmgetrunlvl.answer";
inline constexpr const char kRunLevelStandinCalls[] = "/run/qmgetrunlvl.calls";
// What the audit-trail proxy library's stand-in was handed.
inline constexpr const char kAtProxyStandinRecord[] = "/run/at_proxy_standin.log";

// Suffix of the real shell that the audit shell replaces, and the directory
// name of protected copies.
inline constexpr const char kRealShellSuffix[] = ".qmaudit";
inline constexpr const char kProtectedDir[] = "vqmx";

}  // namespace vqm::paths
