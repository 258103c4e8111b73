/*
 * Turns key presses into `input keyevent` commands that run one after another. press() and send()
 * both reach enqueue(), which queues the press and starts sendWaiting() unless it is already
 * active; that loop empties the queue run by run and gives each press its run's result. queue_ and
 * sending_ have no lock, so enqueue() and the loop must stay on the network thread.
 */
#include "adb/services/key_sender.h"

#include "adb/connection.h"
#include "adb/error.h"
#include "adb/services/checked_shell.h"
#include "platform/durations.h"
#include "platform/oneshot.h"

#include <asio/post.hpp>

#include <string>
#include <vector>

namespace kestro::adb {

std::shared_ptr<KeySender> KeySender::create(std::shared_ptr<ADBConnection> connection) {
    return std::shared_ptr<KeySender>(new KeySender(std::move(connection)));
}

KeySender::KeySender(std::shared_ptr<ADBConnection> connection)
    : connection_(connection), executor_(connection->executor()) {}

void KeySender::press(int keyCode, KeyPress kind, Done done) {
    // Counted before the post, so waiting() includes a press that has not reached the queue yet.
    ++waiting_;
    // Posted, never run inline: presses from one thread keep their order on the network thread,
    // and a caller on the UI thread never waits for anything.
    asio::post(executor_, [self = shared_from_this(), press = Press{keyCode, kind, std::move(done)}]() mutable {
        self->enqueue(std::move(press));
    });
}

asio::awaitable<void> KeySender::send(int keyCode, KeyPress kind) {
    auto self = shared_from_this();
    auto answered = platform::OneShot<void>::make();
    ++waiting_;
    // With the connection gone, the callback runs inside enqueue(), before the wait below begins.
    enqueue(Press{keyCode, kind, [answered](std::exception_ptr error) {
                      if (error) answered->fail(error);
                      else answered->succeed();
                  }});
    co_await answered->wait();
}

void KeySender::enqueue(Press press) {
    auto connection = connection_.lock();
    if (!connection) {
        --waiting_;
        if (press.done) press.done(std::make_exception_ptr(ADBError::notConnected()));
        return;
    }
    queue_.push_back(std::move(press));
    if (sending_) return;  // the run under way takes it when it is done
    // Set before the spawn, so a press that arrives before the coroutine starts cannot start a
    // second loop.
    sending_ = true;
    connection->spawn(sendWaiting());
}

asio::awaitable<void> KeySender::sendWaiting() {
    auto self = shared_from_this();
    while (!queue_.empty()) {
        // A run: one long press alone, or the taps that wait before the next long press.
        std::vector<Press> run;
        std::string command = "input keyevent";
        if (queue_.front().kind == KeyPress::longPress) {
            command += " --longpress";
            run.push_back(std::move(queue_.front()));
            queue_.pop_front();
        } else {
            // Tap, tap, long, tap becomes three runs, and 40 waiting taps become runs of 32 and 8.
            while (!queue_.empty() && queue_.front().kind == KeyPress::tap && run.size() < kMaxKeysPerRun) {
                run.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
        }
        for (const auto& p : run) command += " " + std::to_string(p.code);

        std::exception_ptr failure;
        try {
            auto connection = connection_.lock();
            if (!connection) throw ADBError::notConnected();
            co_await runCheckedCommand(connection, command, platform::durations().keyEvent,
                                       CommandOutput::failureWhenShown);
        } catch (...) {
            // Kept rather than rethrown: a failed run fails only its own presses, and the loop
            // goes on to the next.
            failure = std::current_exception();
        }
        for (auto& p : run) {
            --waiting_;
            if (p.done) p.done(failure);
        }
    }
    // Nothing suspends between finding the queue empty and this line, so no press can slip in
    // unsent.
    sending_ = false;
}

}  // namespace kestro::adb
