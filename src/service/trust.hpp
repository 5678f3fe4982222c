#pragma once
// The trust commands: "trust_device", "untrust_device" and "list_trusted".

#include "service/state.hpp"

#include <memory>
#include <string>

namespace tidewren::service {

/// Trusts the visible device with `fingerprint` when it has proven that fingerprint with
/// its certificate, and keeps it so; one "device_trusted" or "device_trust_failed".
void start_trust_device(const std::shared_ptr<ServiceState>& state, std::string fingerprint);

/// Stops trusting `fingerprint`; one "device_untrusted" once the file says so.
void start_untrust_device(const std::shared_ptr<ServiceState>& state, std::string fingerprint);

}  // namespace tidewren::service
