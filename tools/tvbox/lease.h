#pragma once

#include <functional>
#include <memory>

namespace kestro::tvbox {

// Keeps received bytes alive, and their receive buffer out of reuse, until whatever took them
// (a file write on a worker thread, a sync session that waits) is done with them.
using Lease = std::shared_ptr<const void>;
// Gives the lease of the bytes being handed over; called only when they are kept beyond the call.
using LeaseSource = std::function<Lease()>;

}  // namespace kestro::tvbox
