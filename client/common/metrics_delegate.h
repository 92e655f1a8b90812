// The host's metrics interface.
//
// The host may subclass `MetricsDelegate` and override its hooks, each of
// which does nothing by default. The module calls one: `RecordAssertion`,
// once per failed soft assertion (client/common/soft_assert.h), before the
// assertion's ERROR line is logged. It must not throw (python/host_calls.h:
// how the bindings keep a Python host to that).
//
//   class Metrics : public zerin::MetricsDelegate {
//    public:
//     void RecordAssertion(const zerin::Location& location) override {
//       Count(location.ToString());
//     }
//   };

#ifndef ZERIN_CLIENT_COMMON_METRICS_DELEGATE_H_
#define ZERIN_CLIENT_COMMON_METRICS_DELEGATE_H_

#include "client/base/location.h"

namespace zerin {

class MetricsDelegate {
 public:
  MetricsDelegate() = default;
  virtual ~MetricsDelegate() = default;

  // Notifies every time an assertion occurs, with the asserting site (its
  // function is the enclosing function, "operator()" inside a closure).
  virtual void RecordAssertion(const Location& location) { (void)location; }

  // When set, a failed soft assertion executes a breakpoint trap after it
  // has been reported and logged (without a debugger this ends the process).
  // Nothing in the module sets it.
  bool break_on_assertion = false;
};

}  // namespace zerin

#endif  // ZERIN_CLIENT_COMMON_METRICS_DELEGATE_H_
