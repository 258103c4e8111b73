/*
 * Collects the names that devices announce over mDNS, keyed by their IPv4 address.
 * MdnsBrowser::start() opens one browser per service type; each new service that mdnsOnBrowsed()
 * hears of starts a resolver, and mdnsOnResolved() stores the address and names it yields. The
 * callbacks run on Avahi's thread and share State with the callers, who copy names or wait under
 * its mutex. Two counters of unfinished browsers and resolvers tell when the first round is over.
 * preferredName() then picks one name for an address by the rank of its service type.
 */
#include "discovery/mdns_names.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <net/if.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace kestro::discovery {

namespace {
// The rank is the position in mdnsServiceTypes(), lower being better: "_adb._tcp" has 2. A type
// that is not in the list gets the list's size and so loses to each listed one.
size_t mdnsSourceRank(const std::string& source) {
    const auto& types = mdnsServiceTypes();
    return static_cast<size_t>(std::find(types.begin(), types.end(), source) - types.begin());
}

std::optional<std::string> mdnsTxtValue(AvahiStringList* txt, const char* key) {
    AvahiStringList* entry = avahi_string_list_find(txt, key);
    if (!entry) return std::nullopt;
    char* foundKey = nullptr;
    char* value = nullptr;
    // On success both strings are copies that the caller owns, and they must go back through
    // avahi_free(). The value is null for a key without "=", which is reported as no value.
    if (avahi_string_list_get_pair(entry, &foundKey, &value, nullptr) != 0) return std::nullopt;
    std::optional<std::string> result;
    if (value) result = std::string(value);
    avahi_free(foundKey);
    avahi_free(value);
    return result;
}
}  // namespace

std::optional<MdnsName> preferredName(const std::vector<MdnsName>& names, const std::string& address) {
    std::optional<MdnsName> best;
    for (const auto& name : names) {
        if (name.address != address || name.name.empty()) continue;
        // The comparison is strict, so between two names from the same service type the one learnt
        // first stays.
        if (!best || mdnsSourceRank(name.source) < mdnsSourceRank(best->source)) best = name;
    }
    return best;
}

// Touched by Avahi's thread (inside its callbacks, which run with the poll's lock held) and read
// by others under `mutex`.
struct MdnsBrowser::State {
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    std::string prefix;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<MdnsName> names;
    int browsersPending = 0;   // browsers that have not reported ALL_FOR_NOW (or failed) yet
    int resolversPending = 0;  // resolutions under way

    // The order matters: stopping the poll ends its thread, so no callback can run while the
    // client is being freed. Freeing the client also frees its browsers and resolvers, and the
    // poll goes last because the client still uses it until then. Members that are null are
    // skipped, which lets start() return early at any stage and leave the cleanup to this
    // destructor.
    ~State() {
        if (poll) avahi_threaded_poll_stop(poll);
        if (client) avahi_client_free(client);
        if (poll) avahi_threaded_poll_free(poll);
    }

    // The counter is named by a member pointer so that browsers and resolvers share one path. It
    // takes the mutex itself; a caller that already holds it would deadlock.
    void settledOne(int State::*counter) {
        std::lock_guard lock(mutex);
        --(this->*counter);
        changed.notify_all();
    }
};

namespace {
void mdnsOnResolved(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                    const char* name, const char* type, const char*, const char*, const AvahiAddress* address, uint16_t,
                    AvahiStringList* txt, AvahiLookupResultFlags, void* context) {
    auto* state = static_cast<MdnsBrowser::State*>(context);
    if (event == AVAHI_RESOLVER_FOUND && address && address->proto == AVAHI_PROTO_INET) {
        char text[AVAHI_ADDRESS_STR_MAX] = {};
        avahi_address_snprint(text, sizeof text, address);
        MdnsName found;
        found.address = text;
        found.source = type ? type : "";
        // The friendly name from the TXT record wins, and the instance name stands in when there
        // is no "fn" value.
        found.name = mdnsTxtValue(txt, "fn").value_or(name ? name : "");
        found.model = mdnsTxtValue(txt, "md").value_or("");
        const bool inNetwork = state->prefix.empty() || found.address.rfind(state->prefix + ".", 0) == 0;
        // The lock ends with this block, before settledOne() takes the same mutex. The name is
        // stored before the count goes down, so a waiter that sees zero also finds the name.
        std::lock_guard lock(state->mutex);
        if (inNetwork && std::find(state->names.begin(), state->names.end(), found) == state->names.end())
            state->names.push_back(std::move(found));
    }
    // The resolver is freed after its first event, whether that was an answer or a failure, so
    // each resolution is counted down once and later changes of the service are not followed.
    avahi_service_resolver_free(resolver);
    state->settledOne(&MdnsBrowser::State::resolversPending);
}

void mdnsOnBrowsed(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                   const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* context) {
    auto* state = static_cast<MdnsBrowser::State*>(context);
    switch (event) {
        case AVAHI_BROWSER_NEW: {
            {
                // Counted before the resolver is created, so that each countdown, here on failure
                // or in mdnsOnResolved(), has its increment. The inner block releases the mutex
                // for the settledOne() call below.
                std::lock_guard lock(state->mutex);
                ++state->resolversPending;
            }
            if (!avahi_service_resolver_new(state->client, interface, protocol, name, type, domain, AVAHI_PROTO_INET,
                                            AvahiLookupFlags(0), mdnsOnResolved, state))
                state->settledOne(&MdnsBrowser::State::resolversPending);
            break;
        }
        // Both events mean that this browser has no more initial results to wait for. Removed
        // services fall to the default case, so a name once learnt stays in the list.
        case AVAHI_BROWSER_ALL_FOR_NOW:
        case AVAHI_BROWSER_FAILURE:
            state->settledOne(&MdnsBrowser::State::browsersPending);
            break;
        default:
            break;
    }
}

void mdnsOnClientState(AvahiClient*, AvahiClientState, void*) {}
}  // namespace

std::unique_ptr<MdnsBrowser> MdnsBrowser::start(const std::string& interfaceName, const std::string& prefix,
                                                std::string& reason) {
    auto state = std::make_shared<State>();
    state->prefix = prefix;
    state->poll = avahi_threaded_poll_new();
    if (!state->poll) {
        reason = "out of memory";
        return nullptr;
    }
    int error = 0;
    // With no flags set, creating the client fails when the daemon is not running, and the error
    // code supplies the reason text.
    state->client = avahi_client_new(avahi_threaded_poll_get(state->poll), AvahiClientFlags(0), mdnsOnClientState,
                                     state.get(), &error);
    if (!state->client) {
        reason = avahi_strerror(error);
        return nullptr;
    }
    AvahiIfIndex interface = AVAHI_IF_UNSPEC;
    if (!interfaceName.empty()) {
        unsigned index = ::if_nametoindex(interfaceName.c_str());
        // An index of 0 means the system knows no such interface; browsing then covers every
        // interface, and only the prefix narrows the results.
        if (index != 0) interface = static_cast<AvahiIfIndex>(index);
    }
    // The counter is changed without the mutex because the event thread starts only after this
    // loop, so no callback can run yet. A browser that could not be created is not counted, or a
    // waiter would wait for it until its limit.
    for (const auto& type : mdnsServiceTypes()) {
        if (avahi_service_browser_new(state->client, interface, AVAHI_PROTO_INET, type.c_str(), nullptr,
                                      AvahiLookupFlags(0), mdnsOnBrowsed, state.get()))
            ++state->browsersPending;
    }
    if (avahi_threaded_poll_start(state->poll) < 0) {
        reason = "the event thread did not start";
        return nullptr;
    }
    return std::unique_ptr<MdnsBrowser>(new MdnsBrowser(std::move(state)));
}

MdnsBrowser::~MdnsBrowser() = default;

std::vector<MdnsName> MdnsBrowser::names() const {
    std::lock_guard lock(state_->mutex);
    return state_->names;
}

void MdnsBrowser::waitUntilSettled(std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    // The outcome of the wait is not returned; a caller that must tell a settled browser from an
    // expired limit asks isSettled().
    state_->changed.wait_for(lock, limit, [&] { return state_->browsersPending <= 0 && state_->resolversPending <= 0; });
}

bool MdnsBrowser::isSettled() const {
    std::lock_guard lock(state_->mutex);
    return state_->browsersPending <= 0 && state_->resolversPending <= 0;
}

}  // namespace kestro::discovery
