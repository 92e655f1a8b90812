/*
 * Tests the initializer registry through heap objects that are never freed, since the registry
 * keeps their addresses for the life of the process. Each test uses its own type names, so entries
 * left by earlier tests do not mix in. Initializer functions append to the shared Ran() list to
 * show the order and number of runs, a RecordingSink captures the log lines written while it
 * lives, and death tests check the messages of the fatal misuses.
 */
#include "base/vandorinit.h"

#include <stdlib.h>

#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "base/logging.h"
#include "base/vlog_is_on.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zerin {
namespace base {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

std::vector<std::string>& Ran() {
  // Leaked so functions run at any time can append; each test clears it before registering.
  static auto* ran = new std::vector<std::string>;
  return *ran;
}
void RunA() { Ran().push_back("a"); }
void RunB() { Ran().push_back("b"); }
void RunC() { Ran().push_back("c"); }
void Nothing() {}

// Registry entries live for the process, like the static objects they
// stand for.
VandorInitializer* Make(const char* type, const char* name,
                        VandorInitializer::Function function) {
  // Never deleted: deleting would leave a dangling pointer in the registry.
  return new VandorInitializer(type, name, function);
}

// Storage for an initializer that is named in a dependency before it is
// constructed, as happens across files during static initialisation.
struct Slot {
  // Raw aligned storage: get() yields the final address before any constructor runs, which
  // dependency declarations record and Construct later matches.
  alignas(VandorInitializer) unsigned char bytes[sizeof(VandorInitializer)];
  VandorInitializer* get() { return reinterpret_cast<VandorInitializer*>(bytes); }
  VandorInitializer* Construct(const char* type, const char* name,
                               VandorInitializer::Function function) {
    return new (bytes) VandorInitializer(type, name, function);
  }
};

class RecordingSink : public LogSink {
 public:
  // Registered for exactly the sink's lifetime, so only lines logged inside a test's scope are
  // kept.
  RecordingSink() { RegisterLogSink(this); }
  ~RecordingSink() override { UnregisterLogSink(this); }
  void Send(const LogEntry& entry) override {
    texts.emplace_back(entry.text_message);
    severities.push_back(entry.severity);
  }
  std::vector<std::string> texts;
  std::vector<int> severities;
};

TEST(InitializerRegistryTest, RunsInNameOrderOnce) {
  Ran().clear();
  // b is registered first, yet the run goes a then b because names run in sorted order.
  Make("t_order", "b", &RunB);
  Make("t_order", "a", &RunA);
  InitializerRegistry::RunInitializers("t_order");
  // The second run finds both done and appends nothing; a type never registered returns at once.
  InitializerRegistry::RunInitializers("t_order");
  InitializerRegistry::RunInitializers("t_never_registered");
  EXPECT_THAT(Ran(), ElementsAre("a", "b"));
}

TEST(InitializerRegistryTest, DependenciesRunFirstEvenWhenDeclaredEarly) {
  Ran().clear();
  static Slot c_slot;
  VandorInitializer* b = Make("t_dep", "b", &RunB);
  // c sorts after b and is declared before its object exists.
  DeclareInitializerDependency declare("t_dep", "b", b, {"c", c_slot.get()});
  VandorInitializer* a = Make("t_dep", "a", &RunA);
  DeclareInitializerDependency declare_a("t_dep", "a", a, {"c", c_slot.get()});
  // Construct passes the same address both declarations recorded, so the pointer check passes and
  // the entry becomes runnable.
  c_slot.Construct("t_dep", "c", &RunC);
  InitializerRegistry::RunInitializers("t_dep");
  // The loop visits a, whose dependency c runs first, then a; b finds c done and runs; c itself is
  // then skipped.
  EXPECT_THAT(Ran(), ElementsAre("c", "a", "b"));
  EXPECT_TRUE(c_slot.get()->done());
}

TEST(InitializerRegistryTest, RequireRunsOneWithItsDependenciesAndTraces) {
  Ran().clear();
  VandorInitializer* a = Make("t_req", "a", &RunA);
  VandorInitializer* b = Make("t_req", "b", &RunB);
  VandorInitializer* c = Make("t_req", "c", &RunC);
  DeclareInitializerDependency declare("t_req", "b", b, {"a", a});
  RecordingSink sink;
  // Level 4 turns on the registry's trace; it is set back to 0 so later tests stay quiet.
  FLAGS_v = 4;
  InitializerRegistry::Require(b);
  InitializerRegistry::Require(b);  // done: only the trace
  FLAGS_v = 0;
  EXPECT_THAT(Ran(), ElementsAre("a", "b"));
  EXPECT_FALSE(c->done());
  // The first Requiring line has no "from" part because no initializer of the type is running; the
  // milliseconds vary, hence the regexes.
  EXPECT_THAT(sink.texts,
              ElementsAre("Requiring     t_req:b", "Initializing  t_req:b",
                          "Dependency on t_req:a from t_req:b",
                          "Initializing  t_req:a",
                          MatchesRegex("Finished      t_req:a in [0-9]+ ms"),
                          MatchesRegex("Finished      t_req:b in [0-9]+ ms"),
                          "Requiring     t_req:b"));
}

// Globals, because initializer functions are plain function pointers and cannot capture.
VandorInitializer* reentrant_b = nullptr;
void RunAThenRequireB() {
  Ran().push_back("a begins");
  InitializerRegistry::Require(reentrant_b);
  Ran().push_back("a ends");
}

TEST(InitializerRegistryTest, AnInitializerMayRequireAnotherOfItsType) {
  Ran().clear();
  Make("t_reenter", "a", &RunAThenRequireB);
  reentrant_b = Make("t_reenter", "b", &RunB);
  RecordingSink sink;
  FLAGS_v = 4;
  // a's function calls Require on the runner thread: EnterRun re-enters at depth 2,
  // current_initializer is a, and b runs inside a; the loop then finds b done.
  InitializerRegistry::RunInitializers("t_reenter");
  FLAGS_v = 0;
  EXPECT_THAT(Ran(), ElementsAre("a begins", "b", "a ends"));
  EXPECT_THAT(sink.texts, testing::Contains("Requiring     t_reenter:b from "
                                            "t_reenter:a"));
}

absl::Notification* slow_started = nullptr;
absl::Notification* slow_release = nullptr;
void RunSlowly() {
  slow_started->Notify();
  slow_release->WaitForNotification();
  Ran().push_back("slow");
}

TEST(InitializerRegistryTest, OneThreadAtATimeRunsAType) {
  Ran().clear();
  absl::Notification started, release;
  slow_started = &started;
  slow_release = &release;
  Make("t_threads", "a", &RunSlowly);
  // The runner holds the type at depth 1 while its function waits on release.
  std::thread runner([] { InitializerRegistry::RunInitializers("t_threads"); });
  started.WaitForNotification();
  // Registered while the runner's function runs: late, and the second
  // runner has to wait for the first before it runs it.
  RecordingSink sink;
  Make("t_threads", "b", &RunB);
  // A different thread, so it waits in EnterRun for as long as the runner holds the type.
  std::thread second([] { InitializerRegistry::RunInitializers("t_threads"); });
  absl::SleepFor(absl::Milliseconds(50));
  std::set<std::string> running;
  InitializerRegistry::CopyRunningModules(&running);
  EXPECT_TRUE(running.empty());  // not of type "module"
  release.Notify();
  runner.join();
  second.join();
  // b runs once, after slow, whichever of the two threads reaches it first.
  EXPECT_THAT(Ran(), ElementsAre("slow", "b"));
  ASSERT_FALSE(sink.texts.empty());
  // The first line is the late-registration error, because the runner set has_executed before b
  // was constructed.
  EXPECT_EQ(sink.texts[0],
            "Registering initializer 'b' too late: some initializers of type "
            "'t_threads' have executed");
  EXPECT_EQ(sink.severities[0], ERROR);
}

std::set<std::string>* seen_running = nullptr;
void RecordRunningModules() {
  InitializerRegistry::CopyRunningModules(seen_running);
}

TEST(InitializerRegistryTest, RunningModulesAreListedWhileTheyRun) {
  // Seeded with a stale name to show that CopyRunningModules replaces the set rather than adding
  // to it.
  std::set<std::string> running = {"stale"};
  seen_running = &running;
  VandorInitializer* probe =
      Make("module", "zz_running_probe", &RecordRunningModules);
  InitializerRegistry::Require(probe);
  // Inside its own function, the probe saw its name listed.
  EXPECT_THAT(running, ElementsAre("zz_running_probe"));
  InitializerRegistry::CopyRunningModules(&running);
  EXPECT_TRUE(running.empty());
}

TEST(InitializerRegistryTest, RepeatedDependencyIsAnError) {
  VandorInitializer* a = Make("t_repeat", "a", &Nothing);
  VandorInitializer* b = Make("t_repeat", "b", &Nothing);
  RecordingSink sink;
  DeclareInitializerDependency first("t_repeat", "b", b, {"a", a});
  // The second insert fails and logs once; both Register calls see matching pointers, so nothing
  // is fatal.
  DeclareInitializerDependency again("t_repeat", "b", b, {"a", a});
  EXPECT_THAT(sink.texts,
              ElementsAre("Repeated dependency declaration to run 'a' before 'b'"));
  EXPECT_THAT(sink.severities, ElementsAre(ERROR));
}

void SleepPast100Ms() { absl::SleepFor(absl::Milliseconds(150)); }

TEST(InitializerRegistryTest, SlowInitializerIsVerboseBeforeFlagParsing) {
  RecordingSink sink;
  Make("t_slow", "s", &SleepPast100Ms);
  InitializerRegistry::RunInitializers("t_slow");
  // 150 ms passes the 100 ms mark, but logging was not set up after flags, so the line stays at
  // level 4 while v is 0.
  EXPECT_TRUE(sink.texts.empty());
}

TEST(InitializerRegistryDeathTest, SlowInitializerIsReportedAfterFlagParsing) {
  // Runs in a child process, so LoggingInitAfterFlags does not change logging for the other tests.
  EXPECT_EXIT(
      {
        LoggingInitAfterFlags();
        Make("t_slow", "s", &SleepPast100Ms);
        InitializerRegistry::RunInitializers("t_slow");
        exit(0);
      },
      testing::ExitedWithCode(0), "Finished      t_slow:s in [0-9]+ ms");
}

// Both dependencies are declared before either object exists; running a reaches b, whose
// dependency a is still active.
void RunACycle() {
  static Slot a_slot, b_slot;
  DeclareInitializerDependency ab("t_cycle", "a", a_slot.get(),
                                  {"b", b_slot.get()});
  DeclareInitializerDependency ba("t_cycle", "b", b_slot.get(),
                                  {"a", a_slot.get()});
  a_slot.Construct("t_cycle", "a", &Nothing);
  b_slot.Construct("t_cycle", "b", &Nothing);
  InitializerRegistry::RunInitializers("t_cycle");
}

// ghost is known only from the declaration; running a first runs its dependency, and RunOne finds
// ghost never constructed.
void RunWithUnbuiltDependency() {
  static Slot never;
  VandorInitializer* a = Make("t_unbuilt", "a", &Nothing);
  DeclareInitializerDependency declare("t_unbuilt", "a", a,
                                       {"ghost", never.get()});
  InitializerRegistry::RunInitializers("t_unbuilt");
}

TEST(InitializerRegistryDeathTest, FatalMisuse) {
  // Two heap objects with one name: the second pointer differs from the one kept.
  EXPECT_DEATH(
      {
        Make("t_dup", "x", &Nothing);
        Make("t_dup", "x", &Nothing);
      },
      "There is more than one initializer with name 'x'");
  // The same storage constructed twice: the pointer check passes and the constructed flag fails.
  EXPECT_DEATH(
      {
        static Slot slot;
        slot.Construct("t_twice", "y", &Nothing);
        slot.Construct("t_twice", "y", &Nothing);
      },
      "Check failed: !idata->initializer_obj_constructed : Multiple "
      "occurrences of initializer 'y'");
  EXPECT_DEATH(RunACycle(),
               "Check failed: !init->is_active_ : Cycle involving initializer "
               "'a'of type t_cycle");
  EXPECT_DEATH(
      RunWithUnbuiltDependency(),
      "Wow! We've managed to attempt to run initializer 'ghost' of type "
      "t_unbuilt before it has been registered via its global "
      "VandorInitializer object constructor execution\\.");
}

}  // namespace
}  // namespace base
}  // namespace zerin
