// SpentAuthData: the authentication data a push channel has judged unusable,
// which no request of it carries again (QMX::IsSpent; the README's "Spent
// data").
//
//   SpentAuthData spent;
//   spent.AddRegistration(purged);         // purged, or asked to purge
//   spent.AddRefusedRegistration(device);  // a registration refused
//   spent.AddToken(refused.token.value()); // refused as unauthorized
//   if (spent.Contains(stored)) {
//     ... register afresh instead of reusing `stored` ...
//   }
//
// A purge spends the whole registration: any data that names the same
// device (the connection transport deletes a device's registration,
// whatever its token) or carries the same token. A refused registration
// spends its device the same way, and no deletion carries it either. A
// refusal of a stream or an acknowledgement spends the token refused. Empty
// data is never spent.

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
  // The same, for a registration the service refused as unauthorized: its
  // device is refused too.
  void AddRefusedRegistration(const QmxAuthData& auth_data);
  // From now on, the token `token` is spent.
  void AddToken(const std::string& token);
  // Whether `auth_data` stands for a registration that is spent.
  bool Contains(const QmxAuthData& auth_data) const;
  // Whether the service refused `auth_data`'s device (a deletion would
  // carry it). A purge does not refuse the device it spends: each purge
  // sends the deletion of its data, a later purge of the same data too.
  bool DeviceRefused(const QmxAuthData& auth_data) const;

 private:
  // One entry per host purge or refusal, a handful in a channel's life.
  std::vector<std::string> devices_;  // Purged or refused.
  std::vector<std::string> refused_devices_;
  std::vector<std::string> tokens_;
};

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

#endif  // ZERIN_INVALIDATIONS_INTERNAL_SPENT_AUTH_DATA_H_
