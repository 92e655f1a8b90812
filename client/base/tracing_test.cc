/*
 * Tests `Tracer` against one recording provider that serves as both the global text-line sink and
 * the trace recorder, with a fake executor supplying virtual time. Each test reads the recorded
 * events, field events and lines after driving spans and thread announcements. Together they cover
 * ids, timestamps relative to the tracer's start, when the enable flags are read, field-event
 * reports, thread naming, text lines by site level and what happens once the recorder is
 * destroyed.
 */
#include "client/base/tracing.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/base/instrumentation.h"
#include "client/base/testing/fake_task_executor.h"
#include "client/base/testing/recording_instrumentation_provider.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zerin {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class TracerTest : public ::testing::Test {
 protected:
  // `recorder_` is already built when this body runs, so text lines and trace events land in the
  // same provider; the destructor detaches it so later code does not write into a destroyed
  // provider.
  TracerTest() { Instrumentation::Initialize(recorder_); }
  ~TracerTest() override { Instrumentation::Initialize(nullptr); }

  // Virtual time: spans read the executor's clock.
  FakeTaskExecutor clock_;
  // Declaration order matters: `clock_` exists before the tracer's stopwatches start, `recorder_`
  // is alive when `Create` takes its weak reference, and `tracer_` is destroyed before
  // `recorder_`.
  std::shared_ptr<testing::RecordingInstrumentationProvider> recorder_ =
      std::make_shared<testing::RecordingInstrumentationProvider>();
  std::unique_ptr<Tracer> tracer_ = Tracer::Create(recorder_);
};

// Ids come from one process-wide counter starting at 1; this must be the
// first test of the executable to create a span.
TEST_F(TracerTest, FirstSpanOfTheProcessHasIdOneAndThreadNamesShareTheIds) {
  tracer_->EnableTraceEvents();
  TraceHandle span = tracer_->StartTrace(ZERIN_LOCATION(), "First", {});
  ASSERT_NE(span, nullptr);
  EXPECT_EQ(span->id(), 1u);
  // The first announcement records "Zerin" and then "Worker", taking ids 2 and 3 from the same
  // counter the span used.
  tracer_->RecordNewThread("Worker");
  // The span is still open, so there is no END yet: BEGIN, "Zerin", "Worker".
  ASSERT_EQ(recorder_->trace_events().size(), 3u);
  // Id 2: "Zerin", the creating thread.
  EXPECT_EQ(recorder_->trace_events()[1].id(), 2u);
  EXPECT_EQ(recorder_->trace_events()[2].id(), 3u);
}

TEST_F(TracerTest, SpanRecordsBeginAndEndRelativeToTheTracerStart) {
  tracer_->EnableTraceEvents();
  // 5 ms of virtual time pass before the span begins, so BEGIN is stamped 5000 µs after the
  // tracer's start.
  clock_.AdvanceBy(5);
  const Location here = ZERIN_LOCATION();
  {
    TraceHandle span =
        tracer_->StartTrace(here, "Sync", {{"a", "1"}, {"b", "2"}});
    // The span lasts 7 more ms, so END is stamped 5 + 7 = 12 ms, that is 12000 µs.
    clock_.AdvanceBy(7);
    // Added after the beginning, so these go with END only.
    AddTraceArguments(span, {{"c", "3"}});
  }
  ASSERT_EQ(recorder_->trace_events().size(), 2u);
  const TraceEvent begin = recorder_->trace_events()[0];
  EXPECT_EQ(begin.type(), TraceEvent::BEGIN);
  EXPECT_EQ(begin.name(), "Sync");
  EXPECT_EQ(begin.thread_id(), CurrentThreadId());
  EXPECT_EQ(begin.wall_timestamp_usec(), 5000u);
  // Virtual time moves the wall stamp but not the CPU stamp.
  EXPECT_EQ(begin.cpu_timestamp_usec(), 0u);
  // Only the basename of the file is recorded.
  EXPECT_EQ(begin.location().file(), "tracing_test.cc");
  EXPECT_EQ(begin.location().identifier(), here.function);
  EXPECT_EQ(begin.location().line(), here.line);
  ASSERT_EQ(begin.arg_size(), 2);
  EXPECT_EQ(begin.arg(1).key(), "b");
  EXPECT_EQ(begin.arg(1).value(), "2");
  // No span encloses this one.
  EXPECT_FALSE(begin.has_parent_id());

  const TraceEvent end = recorder_->trace_events()[1];
  EXPECT_EQ(end.type(), TraceEvent::END);
  EXPECT_EQ(end.id(), begin.id());
  EXPECT_EQ(end.wall_timestamp_usec(), 12000u);
  // END carries the id, type, stamp and late arguments, but neither name nor location.
  EXPECT_FALSE(end.has_name());
  EXPECT_FALSE(end.has_location());
  ASSERT_EQ(end.arg_size(), 1);  // Only what was added after the beginning.
  EXPECT_EQ(end.arg(0).key(), "c");
}

TEST_F(TracerTest, FlagsAreReadWhenTheSpanBeginsAndEnds) {
  // Enabled after the beginning: no END without a BEGIN.
  tracer_->SetFieldEventsEnabled(true);
  // With only field events on, a span is created but records no BEGIN.
  TraceHandle late =
      tracer_->StartFieldEventTrace(ZERIN_LOCATION(), INITIALIZE_COMPLETE, {});
  tracer_->EnableTraceEvents();
  // Releasing the last handle ends the span; there was no BEGIN, so no END either.
  late.reset();
  EXPECT_THAT(recorder_->trace_events(), IsEmpty());

  // Disabled after the beginning: the END still comes.
  TraceHandle early = tracer_->StartTrace(ZERIN_LOCATION(), "Early", {});
  // Trace events were on when this span began, so it has a BEGIN and still gets its END.
  tracer_->DisableTraceEvents();
  // `EndTrace` ends the span and also empties the handle.
  EndTrace(early);
  EXPECT_EQ(early, nullptr);
  // The BEGIN and END of "Early".
  ASSERT_EQ(recorder_->trace_events().size(), 2u);
  EXPECT_EQ(recorder_->trace_events()[1].type(), TraceEvent::END);

  // Both off: no span at all.
  tracer_->SetFieldEventsEnabled(false);
  // Trace events were already off; with field events now off too, neither call creates a span.
  EXPECT_EQ(tracer_->StartTrace(ZERIN_LOCATION(), "Off", {}), nullptr);
  EXPECT_EQ(
      tracer_->StartFieldEventTrace(ZERIN_LOCATION(), INITIALIZE_COMPLETE, {}),
      nullptr);
}

TEST_F(TracerTest, FieldEventsOnlyReportBeginAndEnd) {
  tracer_->SetFieldEventsEnabled(true);
  TraceHandle span = tracer_->StartFieldEventTrace(
      ZERIN_LOCATION(), INITIALIZE_COMPLETE, {{"k", "v"}});
  ASSERT_NE(span, nullptr);
  // Field events carry a signed id, while the span id is unsigned.
  const int64_t id = static_cast<int64_t>(span->id());
  // The flag is stored now and reported only with the end of the field event.
  SetCancelled(span, true);
  span.reset();

  // Trace events are off, so only the field event is reported.
  EXPECT_THAT(recorder_->trace_events(), IsEmpty());
  ASSERT_EQ(recorder_->field_events().size(), 2u);
  EXPECT_TRUE(recorder_->field_events()[0].begin);
  EXPECT_EQ(recorder_->field_events()[0].event, INITIALIZE_COMPLETE);
  EXPECT_EQ(recorder_->field_events()[0].id, id);
  EXPECT_FALSE(recorder_->field_events()[1].begin);
  EXPECT_TRUE(recorder_->field_events()[1].cancelled);
  EXPECT_EQ(recorder_->field_events()[1].id, id);
}

TEST_F(TracerTest, FieldEventSpansAreNamedAfterTheEvent) {
  tracer_->EnableTraceEvents();
  // The discarded handle ends each span within its own statement, giving BEGIN/END pairs at
  // indices 0–1 and 2–3.
  tracer_->StartFieldEventTrace(ZERIN_LOCATION(), INITIALIZE_COMPLETE, {});
  tracer_->StartFieldEventTrace(ZERIN_LOCATION(), static_cast<FieldEvent>(1),
                                {});
  ASSERT_EQ(recorder_->trace_events().size(), 4u);
  EXPECT_EQ(recorder_->trace_events()[0].name(), "INITIALIZE_COMPLETE");
  // Index 2 is the BEGIN of the second span, whose name comes out empty for this value.
  EXPECT_EQ(recorder_->trace_events()[2].name(), "");
  // A plain span reports no field event.
  EXPECT_EQ(recorder_->field_events().size(), 0u);
}

TEST_F(TracerTest, FirstThreadAnnouncementAlsoNamesTheCreatingThread) {
  // No virtual time has passed since the fixture built the tracer, so a fresh stopwatch reads the
  // tracer's start time.
  const int64_t tracer_start = Stopwatch().StartMicros();
  // 3 ms later, "Worker" is stamped `tracer_start + 3000` µs.
  clock_.AdvanceBy(3);
  tracer_->RecordNewThread("Worker");
  // Only the first announcement also names the creating thread; "Other" names itself alone.
  tracer_->RecordNewThread("Other");
  ASSERT_EQ(recorder_->trace_events().size(), 3u);
  const TraceEvent creator = recorder_->trace_events()[0];
  EXPECT_EQ(creator.type(), TraceEvent::THREAD_NAME);
  EXPECT_EQ(creator.name(), "Zerin");
  EXPECT_EQ(creator.wall_timestamp_usec(), static_cast<uint64_t>(tracer_start));
  EXPECT_EQ(recorder_->trace_events()[1].name(), "Worker");
  EXPECT_EQ(recorder_->trace_events()[1].thread_id(), CurrentThreadId());
  EXPECT_EQ(recorder_->trace_events()[1].wall_timestamp_usec(),
            static_cast<uint64_t>(tracer_start + 3000));
  EXPECT_EQ(recorder_->trace_events()[2].name(), "Other");
  EXPECT_EQ(recorder_->trace_events()[2].id(),
            recorder_->trace_events()[1].id() + 1);
}

TEST_F(TracerTest, TextLinesFollowTheSpansSiteLevel) {
  tracer_->EnableTraceEvents();
  // Sites in this file print FINE lines only when built after this call.
  AddFileLogLevel("tracing_test", static_cast<int>(LogLevel::kFine));
  const Location fine_site = ZERIN_LOCATION();
  RemoveFileLogLevel("tracing_test");
  {
    TraceHandle span =
        tracer_->StartTrace(fine_site, "Loud", {{"key", "value"}});
    clock_.AdvanceBy(2);
  }
  // The site text as it appears in each line: " basename:line:function ".
  const std::string site = std::string(" tracing_test.cc:") +
                           std::to_string(fine_site.line) + ":" +
                           fine_site.function + " ";
  // One line for the beginning, one per argument, one for the end.
  ASSERT_EQ(recorder_->lines().size(), 3u);
  EXPECT_THAT(recorder_->lines()[0].line, HasSubstr(site + "> Loud["));
  EXPECT_THAT(recorder_->lines()[1].line, EndsWith(site + ": key = value"));
  EXPECT_THAT(recorder_->lines()[2].line, StartsWith("["));
  EXPECT_THAT(recorder_->lines()[2].line, HasSubstr("] :trace_end < Loud["));
  // Durations print in milliseconds with one decimal: 2 ms of virtual time becomes "2.0".
  EXPECT_THAT(recorder_->lines()[2].line, EndsWith("] 2.0(wall) 0.0(cpu)"));

  // At the default level the span writes nothing but still records.
  recorder_->Clear();
  // This site was built at the default level; the discarded handle still produces BEGIN and END.
  tracer_->StartTrace(ZERIN_LOCATION(), "Quiet", {});
  EXPECT_THAT(recorder_->lines(), IsEmpty());
  EXPECT_EQ(recorder_->trace_events().size(), 2u);
}

// Text lines go to `logs`, a provider separate from the recorder, so they survive the recorder's
// destruction.
TEST(TracerLifetimeTest, GoneRecorderStopsEverythingButTheErrorLines) {
  FakeTaskExecutor clock;
  auto logs = std::make_shared<testing::RecordingInstrumentationProvider>();
  Instrumentation::Initialize(logs);
  auto recorder =
      std::make_shared<testing::RecordingInstrumentationProvider>();
  // The tracer keeps only a weak reference, so `recorder` holds the sole strong one.
  std::unique_ptr<Tracer> tracer = Tracer::Create(recorder);
  tracer->EnableTraceEvents();
  tracer->SetFieldEventsEnabled(true);
  TraceHandle span =
      tracer->StartFieldEventTrace(ZERIN_LOCATION(), INITIALIZE_COMPLETE, {});
  // Destroys the recorder while the span is still open.
  recorder.reset();

  // Ending the span cannot lock the recorder, so `End` writes an ERROR line and records nothing.
  span.reset();
  tracer->RecordNewThread("Late");
  // Exactly the two ERROR lines: the span's FINE lines do not print at the default level.
  ASSERT_EQ(logs->lines().size(), 2u);
  EXPECT_THAT(logs->lines()[0].line,
              EndsWith(":End Ending trace events beyond trace recorder's "
                       "lifetime."));
  EXPECT_THAT(logs->lines()[1].line,
              EndsWith(":RecordNewThread Recording new thread beyond trace "
                       "recorder's lifetime."));

  // Enabling now switches the flags off, so no span is made.
  tracer->EnableTraceEvents();
  tracer->SetFieldEventsEnabled(true);
  EXPECT_EQ(tracer->StartTrace(ZERIN_LOCATION(), "None", {}), nullptr);
  // Detaches `logs`, which this test owns, from the global instrumentation.
  Instrumentation::Initialize(nullptr);
}

}  // namespace
}  // namespace zerin
