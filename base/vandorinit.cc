/*
 * Keeps one process-wide registry of named start-up functions, grouped by type and guarded by a
 * single mutex. Constructing a VandorInitializer or a DeclareInitializerDependency only records
 * entries. RunInitializers walks a type's names in sorted order, and Require picks one name; both
 * go through RunOne, which runs an entry's dependencies first, depth first, and then its function
 * once. The mutex is held everywhere except around an initializer's own function, so that function
 * may register, require or run more initializers. EnterRun lets one thread at a time run a given
 * type, while the thread already running it may re-enter.
 */
#include "base/vandorinit.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <map>

#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/logging.h"
#include "base/vlog_is_on.h"

namespace zerin {
namespace base {

// The registry's view of an initializer's state (guarded by its mutex).
struct VandorInitializerAccess {
  // Both return references so the registry can set the flags, always with its mutex held.
  static bool& done(VandorInitializer* init) { return init->done_; }
  static bool& is_active(VandorInitializer* init) { return init->is_active_; }
  // Meeting an initializer again while it or its dependencies run is a
  // dependency cycle.
  static void CheckNotActive(VandorInitializer* init, const std::string& type,
                             const std::string& name) {
    CHECK(!init->is_active_) << ": Cycle involving initializer '" << name
                             << "'of type " << type;
  }
  static void Run(VandorInitializer* init) { init->function_(); }
};

namespace {

using Access = VandorInitializerAccess;

// The kernel's thread id, compared in EnterRun to tell the thread running a type from any other.
uint32_t CurrentThreadId() {
  return static_cast<uint32_t>(syscall(SYS_gettid));
}

struct InitializerData {
  // May point at an object whose constructor has not run yet (a dependency
  // declared before its object was built).
  VandorInitializer* initializer_obj = nullptr;
  // Names of initializers of the same type to run before this one, visited in sorted order by
  // RunOne.
  std::set<std::string> dependencies;
  // Set only by the object's constructor; an entry made just by naming it in a dependency stays
  // false, and RunOne refuses to run it.
  bool initializer_obj_constructed = false;
};

struct TypeData {
  // Keyed by name, so iteration, and with it the run order, follows std::string comparison: a
  // before b before c.
  std::map<std::string, InitializerData> initializer_by_name_;
  // The initializer RunOne is inside right now, restored on the way out, so Require can name who
  // asked.
  VandorInitializer* current_initializer = nullptr;
  // Set by the first RunOne that gets past the done check; registrations after that are logged as
  // errors but still accepted.
  bool has_executed = false;
  // Open EnterRun calls of runner_thread; 0 means no thread runs the type and runner_thread is
  // stale. RunInitializers makes it 1, a Require from inside one of its functions makes it 2, and
  // both unwind to 0.
  int32_t depth = 0;
  uint32_t runner_thread = 0;
};

// Never freed: initializers may be registered or run from any static
// initializer or destructor of the process.
struct Registry {
  absl::Mutex mutex;
  std::map<std::string, TypeData> types ABSL_GUARDED_BY(mutex);
  std::set<std::string> running_modules ABSL_GUARDED_BY(mutex);
};

Registry& GetRegistry() {
  // Initialised on first use, even from another static constructor, and never destroyed.
  static Registry* const registry = new Registry;
  return *registry;
}

TypeData& GetTypeData(Registry& registry, const std::string& type)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(registry.mutex) {
  registry.mutex.AssertHeld();
  // operator[] creates an empty TypeData for a new type, so constructors and declarations are what
  // make a type exist.
  return registry.types[type];
}

// The first pointer seen for a name is kept and a different one later is fatal; a dependency
// declaration and the later constructor pass the same address, so they agree.
InitializerData& Register(TypeData& type_data, const std::string& type,
                          const std::string& name, VandorInitializer* init) {
  if (type_data.has_executed) {
    LOG(ERROR) << "Registering initializer '" << name
               << "' too late: some initializers of type '" << type
               << "' have executed";
  }
  InitializerData* idata = &type_data.initializer_by_name_[name];
  if (idata->initializer_obj == nullptr) idata->initializer_obj = init;
  CHECK_EQ(idata->initializer_obj, init)
      << "There is more than one initializer with name '" << name << "'";
  return *idata;
}

// Waits until no other thread runs initializers of the type, then counts the
// caller in. The running thread may re-enter.
void EnterRun(Registry& registry, TypeData& type_data)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(registry.mutex) {
  const uint32_t self = CurrentThreadId();
  // Await releases the mutex while this is false and returns holding it once it is true.
  struct Ready {
    TypeData* data;
    uint32_t self;
    bool operator()() const {
      return data->depth == 0 || data->runner_thread == self;
    }
  } ready{&type_data, self};
  registry.mutex.Await(absl::Condition(&ready));
  // The first entry claims the type for this thread; a re-entry only counts one level deeper.
  if (type_data.depth == 0) type_data.runner_thread = self;
  ++type_data.depth;
}

void RunOne(Registry& registry, TypeData& type_data, const std::string& type,
            const std::string& name)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(registry.mutex) {
  auto& initializer_by_name_ = type_data.initializer_by_name_;
  auto it = initializer_by_name_.find(name);
  // Fails for a name never seen and for one known only from a dependency declaration, whose object
  // may not exist yet.
  CHECK(it != initializer_by_name_.end() &&
        it->second.initializer_obj_constructed)
      << ": Wow! We've managed to attempt to run initializer '" << name
      << "' of type " << type << " before it has been registered via "
      << "its global VandorInitializer object constructor execution.";
  VandorInitializer* init = it->second.initializer_obj;
  // Checked before done, since an active initializer has not finished. With a needing b and b
  // needing a, RunOne(a) marks a, RunOne(b) marks b, and b's dependency a fails here.
  Access::CheckNotActive(init, type, name);
  // Each initializer runs at most once; a later call only returns.
  if (Access::done(init)) return;

  VLOG(4) << "Initializing  " << type << ":" << name;
  Access::is_active(init) = true;
  const absl::Time start = absl::Now();
  VandorInitializer* const saved_current = type_data.current_initializer;
  type_data.has_executed = true;
  type_data.current_initializer = init;

  // A copy: running a dependency releases the mutex, and the set may grow.
  const std::set<std::string> dependencies = it->second.dependencies;
  for (const std::string& dependency : dependencies) {
    VLOG(4) << "Dependency on " << type << ":" << dependency << " from "
            << type << ":" << name;
    auto dep_init = initializer_by_name_.find(dependency);
    CHECK(dep_init != initializer_by_name_.end());
    // Recursion keeps the mutex and the type's depth, so dependencies run on this thread, in name
    // order, before this function.
    RunOne(registry, type_data, type, dependency);
  }

  const bool is_module = type == "module";
  if (is_module) registry.running_modules.insert(name);
  // Released so the function can call Require or RunInitializers or construct initializers without
  // deadlocking; other threads wanting this type stay blocked in EnterRun by the depth.
  registry.mutex.Unlock();
  Access::Run(init);
  registry.mutex.Lock();
  if (is_module) registry.running_modules.erase(name);

  type_data.current_initializer = saved_current;
  // Set only after the function returns, under the mutex, which done() also takes.
  Access::done(init) = true;
  Access::is_active(init) = false;

  // Whole milliseconds, truncated. At 150 ms after logging is set up the line goes out at level 0;
  // at 150 ms before that, or at 100 ms or less, it needs verbose level 4.
  const int64_t elapsed_ms = absl::ToInt64Milliseconds(absl::Now() - start);
  // A slow initializer is worth a line in every log once the flags are
  // known; before that only verbose logging shows it.
  const int level = elapsed_ms > 100 && IsLoggingInitialized() ? 0 : 4;
  VLOG(level) << "Finished      " << type << ":" << name << " in "
              << static_cast<double>(elapsed_ms) << " ms";
}

}  // namespace

VandorInitializer::VandorInitializer(const char* type, const char* name,
                                     Function function)
    : type_(type),
      name_(name),
      function_(function),
      done_(false),
      is_active_(false) {
  Registry& registry = GetRegistry();
  absl::MutexLock lock(&registry.mutex);
  TypeData& type_data = GetTypeData(registry, type_);
  // The entry may already exist from a dependency declaration with this same address; then only
  // the flag below shows whether a constructor already ran, so constructing the same storage twice
  // fails there.
  InitializerData* const idata = &Register(type_data, type_, name_, this);
  CHECK(!idata->initializer_obj_constructed)
      << ": Multiple occurrences of initializer '" << name_ << "'";
  idata->initializer_obj_constructed = true;
}

bool VandorInitializer::done() const {
  // Locked because RunOne sets done_ under the mutex, possibly on another thread.
  Registry& registry = GetRegistry();
  absl::MutexLock lock(&registry.mutex);
  return done_;
}

DeclareInitializerDependency::DeclareInitializerDependency(
    const char* type, const char* name, VandorInitializer* initializer,
    InitializerDependencyRef dependency) {
  Registry& registry = GetRegistry();
  absl::MutexLock lock(&registry.mutex);
  const std::string type_name(type);
  TypeData& type_data = GetTypeData(registry, type_name);
  InitializerData& idata = Register(type_data, type_name, name, initializer);
  // A duplicate only logs; the set keeps one copy.
  if (!idata.dependencies.insert(dependency.name).second) {
    LOG(ERROR) << "Repeated dependency declaration to run '" << dependency.name
               << "' before '" << name << "'";
  }
  // Creates the dependency's entry with its possibly unbuilt address, which its constructor must
  // later match.
  Register(type_data, type_name, dependency.name, dependency.object);
}

void InitializerRegistry::RunInitializers(const char* type) {
  Registry& registry = GetRegistry();
  absl::MutexLock lock(&registry.mutex);
  // find rather than operator[], so an unknown type is not created and nothing waits.
  auto type_it = registry.types.find(type);
  if (type_it == registry.types.end()) return;
  TypeData& type_data = type_it->second;
  const std::string type_name(type);
  EnterRun(registry, type_data);
  // By name, looked up afresh each time: initializers may register others
  // while the mutex is released around their functions.
  std::string previous;
  bool first = true;
  while (true) {
    // Resuming after the last name visited still reaches entries added meanwhile that sort after
    // it. With b registered before a, this visits a, then b.
    auto it = first ? type_data.initializer_by_name_.begin()
                    : type_data.initializer_by_name_.upper_bound(previous);
    if (it == type_data.initializer_by_name_.end()) break;
    first = false;
    previous = it->first;
    RunOne(registry, type_data, type_name, previous);
  }
  // At 0 the type is free again, and a thread waiting in EnterRun may proceed once the lock is
  // dropped.
  --type_data.depth;
}

void InitializerRegistry::Require(VandorInitializer* initializer) {
  Registry& registry = GetRegistry();
  absl::MutexLock lock(&registry.mutex);
  auto type_it = registry.types.find(initializer->type_);
  CHECK(type_it != registry.types.end())
      << ": initializer type '" << initializer->type_ << "' was never registered";
  TypeData& type_data = type_it->second;
  EnterRun(registry, type_data);
  const std::string& type = initializer->type_;
  // Non-null only when called from inside a running initializer function of this type, on the
  // thread that holds it.
  if (type_data.current_initializer != nullptr) {
    VLOG(4) << "Requiring     " << type << ":" << initializer->name_
            << " from " << type << ":"
            << type_data.current_initializer->name_;
  } else {
    VLOG(4) << "Requiring     " << type << ":" << initializer->name_;
  }
  RunOne(registry, type_data, type, initializer->name_);
  --type_data.depth;
}

// A copy taken under the mutex, so it does not change while the caller reads it.
void InitializerRegistry::CopyRunningModules(std::set<std::string>* names) {
  Registry& registry = GetRegistry();
  absl::MutexLock lock(&registry.mutex);
  *names = registry.running_modules;
}

}  // namespace base
}  // namespace zerin
