/*
 * Runs the one-time start-up sequence behind InitVandor. A spin-lock-guarded state moves from
 * before to during to after; along the way it records the main thread and start time, parses flags
 * between two marker initializers, logs start-up details, chains a terminate handler, runs the
 * "module" initializers and then calls the single completion hook. Until the state reaches after,
 * CheckCallBeforeInitVandorReturns uses two flags and a mutex-guarded exemption table to choose
 * whether a premature call is ignored or logged at INFO, ERROR or FATAL. The exemption table is
 * matched against running initializer names, remote-call names or stack-trace fragments. The file
 * also parses a kernel version line into numbers and answers small queries about the main thread,
 * start time and working directory.
 */
#include "base/init_vandor.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <vector>

#include "absl/base/const_init.h"
#include "absl/base/internal/spinlock.h"
#include "absl/debugging/symbolize.h"
#include "absl/flags/flag.h"
#include "absl/flags/usage.h"
#include "absl/synchronization/mutex.h"
#include "base/build_data.h"
#include "base/examine_stack.h"
#include "base/logging.h"
#include "base/raw_logging.h"
#include "base/vandorinit.h"
#include "base/vlog_is_on.h"

namespace zerin {
namespace base {

namespace {

constexpr const char kFile[] = "base/init_vandor";
constexpr const char kBadCallHelp[] =
    "behaviour on an illegal call before InitVandor() returns.  0=ignore; "
    "1=INFO log; 2=ERROR log; 3=FATAL.  This flag may be removed at will, and "
    "the behaviour will be FATAL.  Please do not count on the flag continuing "
    "to exist; instead fix your code not to make illegal calls before "
    "InitVandor() returns.";
constexpr const char kGrandfatheredHelp[] =
    "behaviour on an illegal, but temporarily permitted calls before "
    "InitVandor() returns.  -1 is default for the whitelist entry.  0=ignore; "
    "1=INFO log; 2=ERROR log; 3=FATAL.  This flag may be removed at will, and "
    "the behaviour will be FATAL.  Please do not count on the flag continuing "
    "to exist; instead fix your code not to make illegal calls before "
    "InitVandor() returns.";

}  // namespace

ZERIN_DEFINE_FLAG(kFile, string, uid, "",
                  "If root, switch to this user id (or empty-string not to "
                  "switch)");
// The default "=uid" is a sentinel: ChangeRootAndUser replaces it with the value of the uid flag,
// so gid becomes empty whenever uid is.
ZERIN_DEFINE_FLAG(kFile, string, gid, "=uid",
                  "If root, switch to this group id (matches --uid unless "
                  "overridden)");
ZERIN_DEFINE_FLAG(kFile, int32, nice_priority_level, 0,
                  "Nice priority level of the program");
ZERIN_DEFINE_FLAG(kFile, bool, silent_init, false,
                  "No log message on initialization");
ZERIN_DEFINE_FLAG(kFile, bool, syslog_on_start, true,
                  "syslog() on program start-up.  We collect these logs to "
                  "identify used (vs obsolete) binaries");
ZERIN_DEFINE_FLAG(kFile, string, data_version, "",
                  "Data version of the server");
// Action for a premature call that matches no exemption; the default 3 maps to FATAL in
// CheckCallBeforeInitVandorReturns.
ZERIN_DEFINE_FLAG(kFile, int32, temp_bad_calls_before_init_vandor_returns_action,
                  3, kBadCallHelp);
// With -1, each matched exemption's own default_action is used; any other value replaces it, and
// only on that exemption's first report.
ZERIN_DEFINE_FLAG(kFile, int32,
                  temp_grandfathered_bad_calls_before_init_vandor_returns_action,
                  -1, kGrandfatheredHelp);

namespace {

// The platform named in the start-up lines.
constexpr const char kPlatformName[] = "Linux";
// Where a reader of the guard's message learns what to do about it.
constexpr const char kBadCallDocumentation[] =
    "Code must not do file or remote-call work before process initialisation "
    "has finished (see base/init_vandor.h).  ";
// A kernel patch text beginning with this marker (or "DEV") is a local build.
constexpr const char kLocalKernelPatchMarker[] = "ZR";

// The state only moves forward, under init_state_lock, and InitVandorImpl CHECKs that it was
// BEFORE, so a second initialisation dies.
constexpr int32_t BEFORE_INIT_VANDOR = 0;
constexpr int32_t DURING_INIT_VANDOR = 1;
constexpr int32_t AFTER_INIT_VANDOR = 2;

// Constant-initialised, so it can be taken from other files' static initializers before this
// file's dynamic initialisation has run.
ABSL_CONST_INIT absl::base_internal::SpinLock init_state_lock(
    absl::kConstInit, absl::base_internal::SCHEDULE_KERNEL_ONLY);
int32_t init_vandor_state = BEFORE_INIT_VANDOR;  // guarded by init_state_lock
// Set at most once by SetStartupCompletionHook, and read once by InitVandorImpl when the state
// becomes AFTER.
void (*startup_completion_hook)() = nullptr;     // guarded by init_state_lock

std::atomic<bool> flags_parsed{false};
// These two are true only while the matching Require call in InitVandorImpl runs; the marker
// functions below CHECK them to reject any other caller.
std::atomic<bool> doing_command_line_flags_parsing{false};
std::atomic<bool> after_command_line_flags_parsing{false};

// Filled once by RecordStartTime, without ctime's trailing newline; stays empty until then.
char program_start_time[64] = "";

std::atomic<uint32_t> main_thread_id{0};
// Published with release after main_thread_id is stored, so an acquire load that sees true also
// sees the id.
std::atomic<bool> main_thread_recorded{false};

uint32_t CurrentThreadId() {
  // The kernel thread id, narrowed to 32 bits; it is distinct per thread, unlike getpid().
  return static_cast<uint32_t>(syscall(SYS_gettid));
}

// Raw INFO lines stay quiet while `silent_init` is set.
const bool raw_log_silenced_by_flag = [] {
  SetRawLogSilentInitFlag(&FLAGS_silent_init);
  return true;
}();

// Registered as a module so the initializer registry can run it; the CHECK fails unless
// InitVandorImpl has opened the parsing window.
void CommandLineFlagsParsingMarker() {
  CHECK(doing_command_line_flags_parsing)
      << "Can't call REQUIRE_MODULE_INITIALIZED(command_line_flags_parsing): "
         "InitVandor does it for you.";
}
void CommandLineFlagsParsedMarker() {
  CHECK(after_command_line_flags_parsing)
      << "Can't call REQUIRE_MODULE_INITIALIZED(command_line_flags_parsed): "
         "InitVandor does it for you.";
}
VandorInitializer command_line_flags_parsing_initializer(
    "module", "command_line_flags_parsing", &CommandLineFlagsParsingMarker);
VandorInitializer command_line_flags_parsed_initializer(
    "module", "command_line_flags_parsed", &CommandLineFlagsParsedMarker);

// --- bad-call guard ---------------------------------------------------------

struct Exemption {
  // An initializer name, a remote-call name or a stack-trace substring, depending on which table
  // holds the entry.
  std::string name;
  // Used when the grandfathered action flag is -1.
  int16_t default_action;
  // Set on the first match, so later matches of the same entry get action 0 and stay silent.
  bool reported;
};

struct ExemptionTables {
  absl::Mutex mutex;
  // Sorted by name on first use.
  std::vector<Exemption> initializers ABSL_GUARDED_BY(mutex);
  std::vector<Exemption> remote_calls ABSL_GUARDED_BY(mutex);
  // In table order.
  std::vector<Exemption> stack_fragments ABSL_GUARDED_BY(mutex);
  // Cleared by every AddBadCallExemption, so the next lookup re-sorts both name tables before
  // binary searching.
  bool sorted ABSL_GUARDED_BY(mutex) = false;
};

ExemptionTables& Exemptions() {
  // Allocated once and never deleted, so the tables stay usable from other files' static
  // initializers and during shutdown.
  static ExemptionTables* const tables = new ExemptionTables;
  return *tables;
}

// Only the kind "RPC" selects the remote_calls table, and it never falls back to stack fragments.
bool IsSpecialKind(const char* kind) { return std::strcmp(kind, "RPC") == 0; }

// Binary search, so the table must be sorted by name; the returned pointer stays valid only until
// the table is appended to again.
Exemption* FindInSorted(std::vector<Exemption>& table, const std::string& name) {
  auto it = std::lower_bound(
      table.begin(), table.end(), name,
      [](const Exemption& e, const std::string& n) { return e.name < n; });
  return it != table.end() && it->name == name ? &*it : nullptr;
}

Exemption* FindExemption(ExemptionTables& tables, const char* kind,
                         const std::set<std::string>& running)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(tables.mutex) {
  if (!tables.sorted) {
    auto by_name = [](const Exemption& a, const Exemption& b) {
      return a.name < b.name;
    };
    std::sort(tables.initializers.begin(), tables.initializers.end(), by_name);
    std::sort(tables.remote_calls.begin(), tables.remote_calls.end(), by_name);
    tables.sorted = true;
  }
  const bool special = IsSpecialKind(kind);
  std::vector<Exemption>& table =
      special ? tables.remote_calls : tables.initializers;
  Exemption* found = nullptr;
  // std::set iterates in ascending order, so with running = {"alpha", "beta"} both exempt, the
  // entry for "beta" is returned.
  for (const std::string& name : running) {
    if (Exemption* e = FindInSorted(table, name)) found = e;  // last one wins
  }
  // Stack fragments are consulted only for a non-RPC kind with no name match; capturing the stack
  // trace is skipped when the table is empty.
  if (found != nullptr || special || tables.stack_fragments.empty()) {
    return found;
  }
  const std::string stack = CurrentStackTrace();
  // Fragments are tried in insertion order, and the first substring found in the trace wins.
  for (Exemption& e : tables.stack_fragments) {
    if (stack.find(e.name) != std::string::npos) return &e;
  }
  return nullptr;
}

// --- start-up steps -----------------------------------------------------------

void RecordStartTime() {
  const time_t now = time(nullptr);
  char start_time[64];
  PCHECK(ctime_r(&now, start_time) != nullptr);
  // ctime_r text is 25 characters including its newline; with len 25, 24 characters are copied and
  // the terminator goes at index 24.
  const int len = static_cast<int>(
      strnlen(start_time, sizeof(program_start_time) - 1));
  CHECK_GT(len, 0);
  std::memcpy(program_start_time, start_time,
              static_cast<size_t>(len - 1));  // without the '\n'
  program_start_time[len - 1] = '\0';
}

// Only logs what would be done; no root, group or user is ever changed, and the messages appear
// only at verbosity 1 or above.
void ChangeRootAndUser() {
  const bool report = !FLAGS_silent_init && VLOG_IS_ON(1);
  const std::string chroot_dir = absl::GetFlag(FLAGS_chroot);
  if (!chroot_dir.empty() && report) {
    LOG(INFO) << "Running on " << kPlatformName << ".  No attempt to chroot to "
              << chroot_dir;
  }
  if (!FLAGS_gid.empty()) {
    if (FLAGS_gid == "=uid") FLAGS_gid = FLAGS_uid;
    if (!FLAGS_gid.empty() && report) {
      LOG(INFO) << "Running on " << kPlatformName
                << ".  No attempt to change to group " << FLAGS_gid;
    }
  }
  if (!FLAGS_uid.empty() && report) {
    LOG(INFO) << "Running on " << kPlatformName
              << ".  No attempt to setuid to user " << FLAGS_uid;
  }
}

void ReportStartup() {
  LOG(INFO) << "Command line arguments:";
  const std::vector<std::string>& args = ProgramArguments();
  for (size_t i = 0; i < args.size(); ++i) {
    LOG(INFO) << "argv[" << i << "]: '" << args[i] << "'";
  }
  LOG(INFO) << "Process id " << getpid();
  std::string cwd;
  // On failure cwd stays empty, and the next line logs it empty.
  if (!GetCurrentWorkingDirectory(&cwd)) {
    PLOG(WARNING) << "getcwd() failed";
  }
  LOG(INFO) << "Current working directory " << cwd;
  LOG(INFO) << BuildData::BuildTimeText();
  LOG(INFO) << " at " << BuildData::Builder();
  LOG(INFO) << " as " << BuildData::TargetLabel();
  LOG(INFO) << " for " << BuildData::Platform();
  // Client info and build label may be null, and then their lines are left out.
  if (const char* client = BuildData::ClientInfo()) {
    LOG(INFO) << " from " << client;
  }
  if (const char* label = BuildData::BuildLabel()) {
    LOG(INFO) << "Build label: " << label;
  }
  LOG(INFO) << "Build tool: " << BuildData::BuildTool();
  LOG(INFO) << "Build target: " << BuildData::TargetPath();
}

std::terminate_handler previous_terminate_handler = nullptr;

// Calls abort() after the previous handler, so termination ends in abort even if that handler
// returns.
void ForwardingTerminateHandler() {
  if (previous_terminate_handler != nullptr) previous_terminate_handler();
  abort();
}

void InitVandorImpl(const char* usage, int* argc, char*** argv,
                    bool remove_flags, bool change_root_and_user) {
  // The symbolizer needs the binary's path; without argv[0] it is left uninitialised.
  if (argv != nullptr && *argv != nullptr && (*argv)[0] != nullptr) {
    absl::InitializeSymbolizer((*argv)[0]);
  }
  {
    absl::base_internal::SpinLockHolder lock(&init_state_lock);
    const int32_t previous_init_vandor_state = init_vandor_state;
    init_vandor_state = DURING_INIT_VANDOR;
    // The state is assigned before the CHECK, so a second or racing call also leaves it at DURING
    // while it fails.
    CHECK_EQ(previous_init_vandor_state, BEFORE_INIT_VANDOR);
  }
  // The program owns the process: abseil's process-wide log hooks are ours.
  InstallRawLogHooks();
  InstallInternalLogRoute();
  if (usage != nullptr && usage[0] != '\0') {
    absl::SetProgramUsageMessage(usage);
  }
  RecordMainThread();
  RecordStartTime();
  // (No socket library start-up is needed on this platform.)

  const char* test_tmpdir = getenv("TEST_TMPDIR");
  // Under a test runner, datadir is pointed at the test's scratch directory.
  if (test_tmpdir != nullptr && test_tmpdir[0] != '\0') {
    SetFlagValue("datadir", test_tmpdir);  // the flag need not exist
  }

  // Initializers required here run before flags are parsed, inside the window that
  // CommandLineFlagsParsingMarker checks.
  doing_command_line_flags_parsing = true;
  InitializerRegistry::Require(&command_line_flags_parsing_initializer);
  doing_command_line_flags_parsing = false;

  ParseFlagsIgnoringHelp(argc, argv, remove_flags);
  flags_parsed = true;
  LoadRawLogTimeZone();
  // The returned callback is held back and run only at the very end, after the completion hook.
  const LoggingInitCallback logging_callback = LoggingInitAfterFlags();
  HandleHelpFlags();

  // Initializers required here see parsed flag values; CommandLineFlagsParsedMarker checks this
  // window.
  after_command_line_flags_parsing = true;
  InitializerRegistry::Require(&command_line_flags_parsed_initializer);
  after_command_line_flags_parsing = false;

  if (!FLAGS_silent_init) {
    LOG(INFO) << GetKernelVersionString();
    if (FLAGS_nice_priority_level != 0 && VLOG_IS_ON(1)) {
      LOG(INFO) << "Running on " << kPlatformName
                << ".  No attempt to set nice to " << FLAGS_nice_priority_level;
    }
  }
  if (change_root_and_user) ChangeRootAndUser();
  if (!FLAGS_silent_init) ReportStartup();

  previous_terminate_handler = std::get_terminate();
  std::set_terminate(&ForwardingTerminateHandler);

  // Module initializers run after flags are parsed and start-up is logged; silent_init is then
  // cleared, so raw INFO lines are no longer held back.
  InitializerRegistry::RunInitializers("module");
  FLAGS_silent_init = false;

  void (*hook)();
  {
    absl::base_internal::SpinLockHolder lock(&init_state_lock);
    init_vandor_state = AFTER_INIT_VANDOR;
    // The hook is read under the lock but called after releasing it, because the spin lock is not
    // reentrant and a hook calling CheckCallBeforeInitVandorReturns would otherwise deadlock.
    hook = startup_completion_hook;
  }
  if (hook != nullptr) hook();
  if (logging_callback != nullptr) logging_callback();
}

}  // namespace

void InitVandor(const char* usage, int* argc, char*** argv, bool remove_flags) {
  InitVandorImpl(usage, argc, argv, remove_flags, true);
}

// Same sequence, but ChangeRootAndUser is skipped, together with its log lines.
void InitVandorExceptChangeRootAndUser(const char* usage, int* argc,
                                       char*** argv, bool remove_flags) {
  InitVandorImpl(usage, argc, argv, remove_flags, false);
}

// A null hook or a second call fails a CHECK; only one hook can be stored.
void SetStartupCompletionHook(void (*hook)()) {
  void (*const initializer)() = hook;
  CHECK(initializer != nullptr);
  absl::base_internal::SpinLockHolder lock(&init_state_lock);
  void (*const previous_phantom_init)() = startup_completion_hook;
  CHECK(previous_phantom_init == nullptr)
      << "SetStartupCompletionHook() was called twice";
  startup_completion_hook = hook;
}

void CheckCallBeforeInitVandorReturns(const char* kind) {
  {
    absl::base_internal::SpinLockHolder lock(&init_state_lock);
    // Once AFTER is reached every call returns here, and the exemption tables are not touched.
    if (init_vandor_state == AFTER_INIT_VANDOR) return;
  }
  // When both actions are 0 the outcome is always ignore, so the running-module copy and the table
  // lookup are skipped.
  if (FLAGS_temp_bad_calls_before_init_vandor_returns_action == 0 &&
      FLAGS_temp_grandfathered_bad_calls_before_init_vandor_returns_action ==
          0) {
    return;
  }
  std::set<std::string> running;
  InitializerRegistry::CopyRunningModules(&running);

  int action;
  std::string grandfathered;
  {
    ExemptionTables& tables = Exemptions();
    absl::MutexLock lock(&tables.mutex);
    Exemption* entry = FindExemption(tables, kind, running);
    if (entry != nullptr) {
      // Example: flag -1 and default_action 2 log the first matching call at ERROR and every later
      // one not at all.
      action = entry->reported
                   ? 0
                   : FLAGS_temp_grandfathered_bad_calls_before_init_vandor_returns_action;
      entry->reported = true;
      if (action == -1) action = entry->default_action;
      grandfathered = entry->name;
    } else {
      // A call with no exemption is judged on every call; with the default 3 it is FATAL.
      action = FLAGS_temp_bad_calls_before_init_vandor_returns_action;
    }
  }
  if (action == 0) return;

  std::string names;
  for (const std::string& name : running) {
    if (!names.empty()) names += ' ';
    names += name;
  }
  // Any action other than 1 or 2, including 3 or a leftover -1, is treated as FATAL.
  const int severity = action == 1 ? INFO : action == 2 ? ERROR : FATAL;
  LOG_AT_SEVERITY(severity)
      << kind << ": InitVandor() has not finished yet.  "
      << kBadCallDocumentation << "Initializers running: { " << names
      << " }   " << (grandfathered.empty() ? "" : "  grandfathered: ")
      << grandfathered << CurrentStackTrace();
}

// Looks up a single initializer name and returns its default_action, or -1 when nothing matches;
// unlike the check above, it does not set reported.
int GetBadCallAction(const char* kind, const char* initializer_name) {
  ExemptionTables& tables = Exemptions();
  absl::MutexLock lock(&tables.mutex);
  const Exemption* entry =
      FindExemption(tables, kind, std::set<std::string>{initializer_name});
  return entry != nullptr ? entry->default_action : -1;
}

namespace {

// Reads up to `max_count` numbers separated by '.' as sscanf's "%d.%d..."
// would (blanks before a number, a sign, digits) and returns how many it
// read. A number that does not fit an int ends the reading: sscanf's result
// for it would be undefined.
int ScanDottedInts(const char* text, int* values, int max_count) {
  // Example: "3.10.0-1" with max_count 3 yields 3, 10 and 0, and returns 3 because strtol stops at
  // '-'; "5.x" returns 1.
  int count = 0;
  while (count < max_count) {
    if (count > 0) {
      if (*text != '.') break;
      ++text;
    }
    char* end = nullptr;
    errno = 0;
    const long value = strtol(text, &end, 10);
    if (end == text || errno == ERANGE || value < INT_MIN || value > INT_MAX) {
      break;
    }
    values[count++] = static_cast<int>(value);
    text = end;
  }
  return count;
}

}  // namespace

// An empty path returns a default KernelVersion unchanged; a file that cannot be opened or read is
// fatal.
KernelVersion ReadKernelVersion(const std::string& path) {
  KernelVersion version;
  if (path.empty()) return version;

  FILE* fp = fopen(path.c_str(), "r");
  PCHECK(fp != nullptr) << "Failed to open " << path;
  constexpr int kBufferSize = 1024;
  char buffer[kBufferSize];
  errno = 0;
  if (fgets(buffer, kBufferSize, fp) == nullptr) {
    // A read error carries its errno; an empty file has none to show.
    const bool read_error = ferror(fp) != 0;
    LogMessageFatal failure(__FILE__, __LINE__,
                            "fgets(buffer, kBufferSize, fp) != nullptr");
    if (read_error) failure.WithErrnoSuffix();
    failure.stream() << "Failed to read kernel version string from " << path
                     << (read_error ? "" : ": the file is empty");
  }
  fclose(fp);
  version.text = buffer;
  if (!version.text.empty() && version.text.back() == '\n') {
    version.text.pop_back();
  }

  const std::string& text = version.text;
  bool parsed = false;
  // Parsing starts at the word holding the first dot; for "Linux version 4.15.0 #12.3 SMP" that
  // gives 4, 15 and 0, and the patch after '#' gives 12 and 3.
  const size_t dot = text.find('.');
  if (dot != std::string::npos) {
    // rfind finds the last blank at or before the dot, which is the start of the dotted word.
    const size_t blank = text.rfind(' ', dot);
    const size_t start = blank == std::string::npos ? 0 : blank + 1;
    int numbers[3] = {-1, -1, -1};
    const int count = ScanDottedInts(text.c_str() + start, numbers, 3);
    const int major = numbers[0], minor = numbers[1];
    int revision = numbers[2];
    if (count == 3) {
      parsed = major >= 0 && minor >= 0 && revision >= 0;
    } else if (count == 2) {
      // A two-part version such as "5.4" is read as revision 0.
      revision = 0;
      parsed = major >= 0 && minor >= 0;
    } else if (count < 2) {
      parsed = false;
    } else {
      // ScanDottedInts is capped at 3 here, so count cannot exceed 3.
      LOG(FATAL) << "unexpected parse result " << count;
    }
    if (parsed) {
      version.major = major;
      version.minor = minor;
      version.revision = revision;
      const size_t hash = text.find('#', start);
      if (hash != std::string::npos) {
        const char* patch = text.c_str() + hash + 1;
        int patch_numbers[2] = {-1, -1};
        int patch_count = 0;
        // A local build's patch text sets patch_major to 0 and does not read patch numbers.
        if (std::strncmp(patch, "DEV", 3) == 0 ||
            std::strncmp(patch, kLocalKernelPatchMarker,
                         sizeof(kLocalKernelPatchMarker) - 1) == 0) {
          version.patch_major = 0;
        } else if ((patch_count = ScanDottedInts(patch, patch_numbers, 2)) ==
                   2) {
          version.patch_major = patch_numbers[0];
          version.patch_minor = patch_numbers[1];
        } else if (patch_count == 1) {
          version.patch_major = patch_numbers[0];
          version.patch_minor = 0;
        } else {
          LOG(ERROR) << "Unknown kernel patch version " << patch;
          parsed = false;
        }
      }
    }
  }
  // Any failure sets all five numbers to -1 but keeps the text, so callers can still show the raw
  // line.
  if (!parsed) {
    version.major = version.minor = version.revision = -1;
    version.patch_major = version.patch_minor = -1;
    LOG(ERROR) << "Failed to parse version string read from " << path << ": "
               << text;
  }
  return version;
}

namespace {
const KernelVersion& ProcessKernelVersion() {
  // There is no version file to read here: the placeholder stays.
  static const KernelVersion* const version =
      new KernelVersion(ReadKernelVersion(""));
  return *version;
}
}  // namespace

const std::string& GetKernelVersionString() {
  return ProcessKernelVersion().text;
}

bool GetKernelVersion(KernelVersion* out) {
  const KernelVersion& version = ProcessKernelVersion();
  out->major = version.major;
  out->minor = version.minor;
  out->revision = version.revision;
  out->patch_major = version.patch_major;
  out->patch_minor = version.patch_minor;
  // Returns true only when the major number is non-negative, which rules out the -1 set on
  // failure.
  return version.major >= 0;
}

const char* GetProgramStartTimeString() { return program_start_time; }

void RecordMainThread() {
  main_thread_id.store(CurrentThreadId(), std::memory_order_relaxed);
  main_thread_recorded.store(true, std::memory_order_release);
}

bool IsMainThread() {
  // Before RecordMainThread runs, every thread counts as the main thread.
  return !main_thread_recorded.load(std::memory_order_acquire) ||
         main_thread_id.load(std::memory_order_relaxed) == CurrentThreadId();
}

bool InitVandorParsedFlags() { return flags_parsed.load(); }

bool GetCurrentWorkingDirectory(std::string* out) {
  char buffer[PATH_MAX] = {};
  // The buffer holds PATH_MAX bytes; on failure *out is left untouched.
  if (getcwd(buffer, sizeof(buffer)) == nullptr) return false;
  *out = buffer;
  return true;
}

bool IsKnownModeKeyword(const char* text) {
  // The match is exact and case-sensitive, and the empty string counts as a known keyword.
  for (const char* keyword : {"", "all", "none", "startup", "executable",
                              "executable-hot", "executable-all"}) {
    if (std::strcmp(text, keyword) == 0) return true;
  }
  return false;
}

namespace init_vandor_internal {
void AddBadCallExemption(ExemptionTable table, const char* name,
                         int16_t default_action) {
  ExemptionTables& tables = Exemptions();
  absl::MutexLock lock(&tables.mutex);
  // New entries start unreported; duplicate names are allowed, and the binary search finds the
  // first of them.
  Exemption entry{name, default_action, false};
  switch (table) {
    case ExemptionTable::kInitializers:
      tables.initializers.push_back(entry);
      break;
    case ExemptionTable::kRemoteCalls:
      tables.remote_calls.push_back(entry);
      break;
    case ExemptionTable::kStackFragments:
      tables.stack_fragments.push_back(entry);
      break;
  }
  // Appending breaks the sort order, so the next FindExemption sorts again.
  tables.sorted = false;
}
}  // namespace init_vandor_internal

}  // namespace base
}  // namespace zerin
