// SpentAuthData: the authentication data a push manager has judged
// unusable, which it never uses again.
//
//   SpentAuthData spent;
//   spent.AddRegistration(purged);  // purged, or asked to purge
//   spent.AddToken(refused);        // refused as unauthorized
//   if (spent.Contains(stored)) {
//     ... register afresh instead of reusing `stored` ...
//   }
//
// A purge spends the whole registration: any data that names the same
// device (the connection transport deletes a device's registration,
// whatever its token) or carries the same token. A refusal spends the token
// refused. Empty data is never spent.

#ifndef ZERIN_INVALIDATIONS_INTERNAL_SPENT_AUTH_DATA_H_
#define ZERIN_INVALIDATIONS_INTERNAL_SPENT_AUTH_DATA_H_

#include <string>
#include <vector>

#include "invalidations/channel/qmx_implementation.h"

namespace zerin {
namespace invalidations {
namespace internal {

class SpentAuthData {
 public:
  // From now on, the registration `auth_data` stands for is spent: its
  // device and its token.
  void AddRegistration(const QmxAuthData& auth_data);
  // From now on, `auth_data`'s token is spent.
  void AddToken(const QmxAuthData& auth_data);
  // Whether `auth_data` stands for a registration that is spent.
  bool Contains(const QmxAuthData& auth_data) const;

 private:
  // One entry per host purge or refusal, a handful in a manager's life.
  std::vector<std::string> devices_;
  std::vector<std::string> tokens_;
};

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

#endif  // ZERIN_INVALIDATIONS_INTERNAL_SPENT_AUTH_DATA_H_
