/*
 * Spans are `TraceImpl` objects whose constructor begins them and whose destructor ends them, so
 * dropping the last `TraceHandle` closes a span. Beginning writes an optional fine log line, a
 * field-event begin and a BEGIN event; ending writes the matching log line, field-event end and
 * END event. Each call locks the tracer's weakly held recorder, and when the recorder is gone it
 * logs an error and writes nothing. Spans and thread-name events draw ids from one process-wide
 * counter, and span timestamps are offsets from the tracer's own start stopwatches.
 */
#include "client/base/tracing.h"

#include <utility>

#include "client/base/logging.h"

namespace zerin {
namespace {

// One counter for the whole process: spans and thread names share it, so ids
// never repeat within the process. The first id is 1.
std::atomic<uint64_t> next_trace_id{1};

// `fetch_add` returns the value before the increment, so the first id handed out is 1.
uint64_t NextTraceId() { return next_trace_id.fetch_add(1); }

void FillArguments(const TraceArguments& args, TraceEvent* event) {
  for (const TraceArgument& arg : args) {
    TraceEventArgument* out = event->add_arg();
    out->set_key(arg.first);
    out->set_value(arg.second);
  }
}

// Looks the name up in the proto descriptor; a number with no enum value gives an empty name.
std::string FieldEventName(FieldEvent event) {
  const google::protobuf::EnumValueDescriptor* value =
      FieldEvent_descriptor()->FindValueByNumber(event);
  return value == nullptr ? std::string() : value->name();
}

}  // namespace

std::unique_ptr<Tracer> Tracer::Create(std::weak_ptr<TraceRecorder> recorder) {
  return std::unique_ptr<Tracer>(new Tracer(std::move(recorder)));
}

Tracer::Tracer(std::weak_ptr<TraceRecorder> recorder)
    : thread_id_(CurrentThreadId()), recorder_(std::move(recorder)) {}

void Tracer::EnableTraceEvents() {
  std::shared_ptr<TraceRecorder> recorder = recorder_.lock();
  // Enables events only if the recorder is alive at this moment; the flag is not cleared if the
  // recorder goes away later.
  trace_events_enabled_.exchange(recorder != nullptr);
}

void Tracer::DisableTraceEvents() { trace_events_enabled_.exchange(false); }

void Tracer::SetFieldEventsEnabled(bool enable) {
  std::shared_ptr<TraceRecorder> recorder = recorder_.lock();
  field_events_enabled_.exchange(recorder != nullptr && enable);
}

TraceHandle Tracer::StartTrace(Location location, std::string name,
                               TraceArguments args) {
  // When trace events are off, the caller gets an empty handle that stands for "no span", and no
  // id is used up.
  if (!trace_events_enabled_.load()) return TraceHandle();
  return std::make_shared<TraceImpl>(location, std::move(name), std::move(args),
                                     this, UNKNOWN_FIELD_EVENT);
}

TraceHandle Tracer::StartFieldEventTrace(Location location, FieldEvent event,
                                         TraceArguments args) {
  // A span is made if either kind of recording is on; `Begin()` and `End()` then decide which
  // records to send.
  if (!field_events_enabled_.load() && !trace_events_enabled_.load()) {
    return TraceHandle();
  }
  return std::make_shared<TraceImpl>(location, FieldEventName(event),
                                     std::move(args), this, event);
}

void Tracer::RecordNewThread(const std::string& name) {
  const uint32_t thread_id = CurrentThreadId();
  const int64_t wall_micros = Stopwatch().StartMicros();
  std::shared_ptr<TraceRecorder> recorder = recorder_.lock();
  if (recorder == nullptr) {
    ZERIN_LOG_ERROR("Recording new thread beyond trace recorder's lifetime.");
    return;
  }
  bool already_named;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Under the mutex, only the first caller gets `already_named` false, so the creator thread's
    // "Zerin" name is recorded once per tracer. It uses the thread id and start time saved when
    // the tracer was made.
    already_named = main_thread_named_;
    main_thread_named_ = true;
  }
  if (!already_named) {
    TraceEvent creator;
    creator.set_type(TraceEvent::THREAD_NAME);
    creator.set_id(NextTraceId());
    creator.set_thread_id(thread_id_);
    creator.set_wall_timestamp_usec(start_.StartMicros());
    creator.set_name("Zerin");
    recorder->RecordTraceEvent(creator);
  }
  TraceEvent event;
  event.set_type(TraceEvent::THREAD_NAME);
  event.set_id(NextTraceId());
  event.set_thread_id(thread_id);
  event.set_wall_timestamp_usec(wall_micros);
  event.set_name(name);
  recorder->RecordTraceEvent(event);
}

TraceImpl::TraceImpl(const Location& location, std::string name,
                     TraceArguments args, Tracer* tracer,
                     FieldEvent field_event)
    : location_(location),
      name_(std::move(name)),
      args_(std::move(args)),
      id_(NextTraceId()),
      tracer_(tracer),
      field_event_(field_event) {
  // The span begins as it is built, so the handle returned from `StartTrace` already stands for an
  // open span.
  Begin();
}

// Runs when the last handle is released, so ending a span never needs an explicit call.
TraceImpl::~TraceImpl() { End(); }

void TraceImpl::AddArguments(TraceArguments args) {
  // Moves the whole vector when nothing is pending, instead of appending element by element.
  if (args_.empty()) {
    args_ = std::move(args);
    return;
  }
  for (TraceArgument& arg : args) args_.push_back(std::move(arg));
}

void TraceImpl::Begin() {
  std::shared_ptr<TraceRecorder> recorder = tracer_->recorder_.lock();
  if (recorder == nullptr) {
    ZERIN_LOG_ERROR("Beginning trace events beyond trace recorder's lifetime.");
    return;
  }
  // Lower levels are finer here, so the lines are logged only when the location's level is at
  // kFine or finer.
  if (location_.level <= static_cast<int>(LogLevel::kFine)) {
    LogPrintf(static_cast<int>(LogLevel::kFine), &location_, "> %s[%llu]",
              name_.c_str(), static_cast<unsigned long long>(id_));
    for (const TraceArgument& arg : args_) {
      LogPrintf(static_cast<int>(LogLevel::kFine), &location_, ": %s = %s",
                arg.first.c_str(), arg.second.c_str());
    }
  }
  if (tracer_->field_events_enabled_.load() &&
      field_event_ != UNKNOWN_FIELD_EVENT) {
    recorder->BeginFieldEvent(field_event_, static_cast<int64_t>(id_));
  }
  if (tracer_->trace_events_enabled_.load()) {
    TraceEvent event;
    event.set_type(TraceEvent::BEGIN);
    event.set_id(id_);
    event.set_name(name_);
    event.set_thread_id(CurrentThreadId());
    // An offset from the tracer's start: a span begun 500 µs after the tracer was created records
    // 500.
    event.set_wall_timestamp_usec(stopwatch_.StartMicros() -
                                  tracer_->start_.StartMicros());
    event.set_cpu_timestamp_usec(cpu_stopwatch_.StartMicros() -
                                 tracer_->cpu_start_.StartMicros());
    TraceLocation* where = event.mutable_location();
    where->set_file(location_.basename != nullptr ? location_.basename : "");
    where->set_identifier(location_.function != nullptr ? location_.function
                                                        : "");
    where->set_line(location_.line);
    FillArguments(args_, &event);
    // Arguments sent with BEGIN are cleared, so END carries only those added later through
    // `AddArguments`.
    args_.clear();
    // END is sent only when BEGIN was, even if trace events are enabled after this span began.
    begun_ = true;
    recorder->RecordTraceEvent(event);
  }
}

void TraceImpl::End() {
  std::shared_ptr<TraceRecorder> recorder = tracer_->recorder_.lock();
  if (recorder == nullptr) {
    ZERIN_LOG_ERROR("Ending trace events beyond trace recorder's lifetime.");
    return;
  }
  // Elapsed times are read before logging and recording, so that work is not counted in the span.
  const int64_t wall = stopwatch_.ElapsedMicros();
  const int64_t cpu = cpu_stopwatch_.ElapsedMicros();
  if (location_.level <= static_cast<int>(LogLevel::kFine)) {
    Location trace_end("trace_end", "", "", 0);
    LogPrintf(static_cast<int>(LogLevel::kFine), &trace_end,
              "< %s[%llu] %.01f(wall) %.01f(cpu)", name_.c_str(),
              static_cast<unsigned long long>(id_), wall / 1000.0,
              cpu / 1000.0);
  }
  if (tracer_->field_events_enabled_.load() &&
      field_event_ != UNKNOWN_FIELD_EVENT) {
    recorder->EndFieldEvent(field_event_, cancelled_,
                            static_cast<int64_t>(id_));
  }
  if (begun_) {
    TraceEvent event;
    event.set_type(TraceEvent::END);
    event.set_id(id_);
    event.set_thread_id(CurrentThreadId());
    // The begin offset plus the elapsed time: a span begun at offset 500 that lasted 200 µs ends
    // at 700.
    event.set_wall_timestamp_usec(wall + stopwatch_.StartMicros() -
                                  tracer_->start_.StartMicros());
    event.set_cpu_timestamp_usec(cpu + cpu_stopwatch_.StartMicros() -
                                 tracer_->cpu_start_.StartMicros());
    FillArguments(args_, &event);
    recorder->RecordTraceEvent(event);
  }
}

void SetCancelled(const TraceHandle& trace, bool cancelled) {
  if (trace != nullptr) trace->SetCancelled(cancelled);
}

void AddTraceArguments(const TraceHandle& trace, TraceArguments args) {
  if (trace != nullptr) trace->AddArguments(std::move(args));
}

// Drops only the caller's reference; the span ends once no other handle refers to it.
void EndTrace(TraceHandle& trace) { trace.reset(); }

}  // namespace zerin
