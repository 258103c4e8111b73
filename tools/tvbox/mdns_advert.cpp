/*
 * Publishes one service through Avahi's client library, whose callbacks run on a thread of the
 * library's own. start() builds the poll, the client and the entry group in that order and
 * publishes at once if the daemon is up; the thread starts last, so nothing needs a lock. Later
 * state changes reach the callbacks, which publish again when the daemon returns. Destroying the
 * state stops the thread before it frees what the callbacks use.
 */
#include "tvbox/mdns_advert.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

#include <cstdio>

namespace kestro::tvbox {

// Touched only on Avahi's thread, inside its callbacks, after start() has returned.
struct MdnsAdvert::State {
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    std::string name;
    uint16_t port = 0;

    // The thread must stop first, or a callback could use a freed client. Each pointer is checked
    // because start() also drops a state that is half built.
    ~State() {
        if (poll) avahi_threaded_poll_stop(poll);
        if (client) avahi_client_free(client);  // frees the group too
        if (poll) avahi_threaded_poll_free(poll);
    }
};

namespace {
// A name already taken on the network is reported and not changed, so the service stays
// unannounced.
void advertOnGroupState(AvahiEntryGroup*, AvahiEntryGroupState state, void* context) {
    auto* advert = static_cast<MdnsAdvert::State*>(context);
    if (state == AVAHI_ENTRY_GROUP_COLLISION || state == AVAHI_ENTRY_GROUP_FAILURE)
        std::fprintf(stderr, "kestro-tvbox: the mDNS name %s could not be published\n", advert->name.c_str());
}

void advertPublish(MdnsAdvert::State* advert, AvahiClient* client) {
    if (!advert->group) advert->group = avahi_entry_group_new(client, advertOnGroupState, advert);
    // A group that already holds the service is left alone, which keeps a repeated running state
    // from adding it twice.
    if (!advert->group || !avahi_entry_group_is_empty(advert->group)) return;
    // On all interfaces, but over IPv4 alone. The null domain and host mean the daemon's defaults,
    // and the last null ends an empty list of TXT records.
    int error = avahi_entry_group_add_service(advert->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags(0),
                                              advert->name.c_str(), "_adb._tcp", nullptr, nullptr, advert->port, nullptr);
    // Adding only fills the group; the commit is what announces it.
    if (error >= 0) error = avahi_entry_group_commit(advert->group);
    if (error < 0) std::fprintf(stderr, "kestro-tvbox: mDNS: %s\n", avahi_strerror(error));
}

void advertOnClientState(AvahiClient* client, AvahiClientState state, void* context) {
    auto* advert = static_cast<MdnsAdvert::State*>(context);
    // The first call comes from inside avahi_client_new(), before the client is stored: start()
    // publishes then. Later calls (the daemon restarted) publish again.
    if (state == AVAHI_CLIENT_S_RUNNING && advert->client) advertPublish(advert, client);
}
}  // namespace

MdnsAdvert::MdnsAdvert(std::unique_ptr<State> state) : state_(std::move(state)) {}
MdnsAdvert::~MdnsAdvert() = default;

std::unique_ptr<MdnsAdvert> MdnsAdvert::start(const std::string& name, uint16_t port, std::string& reason) {
    auto state = std::make_unique<State>();
    state->name = name;
    state->port = port;
    state->poll = avahi_threaded_poll_new();
    if (!state->poll) {
        reason = "out of memory";
        return nullptr;
    }
    int error = 0;
    // The callbacks keep this raw pointer. It stays valid when the unique_ptr moves into the
    // MdnsAdvert, since the State itself does not move.
    state->client = avahi_client_new(avahi_threaded_poll_get(state->poll), AvahiClientFlags(0), advertOnClientState,
                                     state.get(), &error);
    if (!state->client) {
        reason = avahi_strerror(error);
        return nullptr;
    }
    // Published here, before the poll's thread runs, when the daemon was already up.
    if (avahi_client_get_state(state->client) == AVAHI_CLIENT_S_RUNNING) advertPublish(state.get(), state->client);
    if (avahi_threaded_poll_start(state->poll) < 0) {
        reason = "the event thread did not start";
        return nullptr;
    }
    return std::unique_ptr<MdnsAdvert>(new MdnsAdvert(std::move(state)));
}

}  // namespace kestro::tvbox
