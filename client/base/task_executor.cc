/*
 * Defines TaskExecutor's out-of-line parts: the constructor creates the shared State, and
 * StartTrace forwards to the tracer or returns an empty handle without one.
 */
#include "client/base/task_executor.h"

#include <utility>

#include "client/base/tracing.h"

namespace zerin {

TaskExecutor::TaskExecutor(Tracer* tracer)
    : tracer_(tracer), state_(std::make_shared<State>()) {}

TaskExecutor::~TaskExecutor() = default;

void TaskExecutor::Reserved() {}

TraceHandle StartTrace(Tracer* tracer, const Location& location,
                       std::string name, TraceArguments args) {
  if (tracer == nullptr) return TraceHandle();
  return tracer->StartTrace(location, std::move(name), std::move(args));
}

}  // namespace zerin
