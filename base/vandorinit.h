// Named start-up functions that run once the program's flags are known.
//
// A library declares one static object per function:
//
//   static void InitWidgets() { ... reads FLAGS_widget_count ... }
//   static zerin::base::VandorInitializer widgets_init("module", "widgets",
//                                                      &InitWidgets);
//
// The constructor only registers the function. Process initialisation later
// runs every initializer of type "module" once, in the byte order of their
// names, with declared dependencies first:
//
//   static zerin::base::DeclareInitializerDependency widgets_after_logging(
//       "module", "widgets", &widgets_init, {"logging", &logging_init});
//
// A module can demand that one initializer has run before it goes on with
// `InitializerRegistry::Require`. Two objects with one name, one object
// registered twice, a dependency cycle or an initializer that was named in a
// dependency but never constructed end the process (FATAL).

#ifndef ZERIN_BASE_VANDORINIT_H_
#define ZERIN_BASE_VANDORINIT_H_

#include <set>
#include <string>

namespace zerin {
namespace base {

struct VandorInitializerAccess;

class VandorInitializer {
 public:
  using Function = void (*)();

  // Registers the initializer. Objects of static storage only: the registry
  // keeps the pointer for the life of the process.
  VandorInitializer(const char* type, const char* name, Function function);
  VandorInitializer(const VandorInitializer&) = delete;
  VandorInitializer& operator=(const VandorInitializer&) = delete;

  const std::string& type() const { return type_; }
  const std::string& name() const { return name_; }
  // True once the function has run (guarded by the registry's mutex).
  bool done() const;

 private:
  friend class InitializerRegistry;
  friend struct VandorInitializerAccess;

  std::string type_;
  std::string name_;
  Function function_;
  bool done_;
  bool is_active_;  // while it and its dependencies run
};

// One dependency: the name and the object it will be (the object may not have
// been constructed yet when the declaration runs).
struct InitializerDependencyRef {
  const char* name;
  VandorInitializer* object;
};

// Declares that `dependency` runs before the initializer `name`; constructing
// the object performs the declaration. A repeated declaration is an ERROR.
class DeclareInitializerDependency {
 public:
  DeclareInitializerDependency(const char* type, const char* name,
                               VandorInitializer* initializer,
                               InitializerDependencyRef dependency);
};

class InitializerRegistry {
 public:
  // Runs every initializer of `type` that has not run yet; a type never
  // registered does nothing. One thread at a time runs a type; the running
  // thread may re-enter from inside an initializer.
  static void RunInitializers(const char* type);
  // Runs `initializer` (and its dependencies) unless it is done. Its type must
  // have been registered.
  static void Require(VandorInitializer* initializer);
  // Replaces `*names` with the names of the "module" initializers whose
  // functions are running right now.
  static void CopyRunningModules(std::set<std::string>* names);
};

}  // namespace base
}  // namespace zerin

#endif  // ZERIN_BASE_VANDORINIT_H_
