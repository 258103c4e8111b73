#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace kestro::platform {

// A minimal move-only type-erased callable, so that completion handlers (which are move-only)
// can be stored without knowing their type.
class UniqueTask {
public:
    UniqueTask() = default;
    template <class F>
    explicit UniqueTask(F f) : impl_(std::make_unique<Model<F>>(std::move(f))) {}
    explicit operator bool() const { return impl_ != nullptr; }
    void operator()() { impl_->call(); }

private:
    struct Concept {
        virtual ~Concept() = default;
        virtual void call() = 0;
    };
    template <class F>
    struct Model final : Concept {
        explicit Model(F f) : fn(std::move(f)) {}
        void call() override { fn(); }
        F fn;
    };
    std::unique_ptr<Concept> impl_;
};

// A one-shot completion handle: completed exactly once with a value or an exception, from any
// thread, also before anybody waits on it. Waiting does not react to cancellation, so whoever
// cancels such a wait must also arrange for the handle to be completed. The waiter is always
// resumed through its own executor (never inline inside complete()), so completing while holding
// state of one's own is harmless.
template <class T = void>
class OneShot : public std::enable_shared_from_this<OneShot<T>> {
public:
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    static std::shared_ptr<OneShot> make() { return std::shared_ptr<OneShot>(new OneShot()); }

    // Completes the handle; later completions are ignored. Returns whether this call completed it.
    template <class... V>
    bool succeed(V&&... value) {
        return resolve(Outcome{std::in_place_index<0>, Value(std::forward<V>(value)...)});
    }
    bool fail(std::exception_ptr error) { return resolve(Outcome{std::in_place_index<1>, std::move(error)}); }
    template <class E>
    bool failWith(E error) {
        return fail(std::make_exception_ptr(std::move(error)));
    }

    // Suspends the calling coroutine until the handle is completed; may be awaited once.
    // (Not a coroutine itself: the initiation object is handed to asio by value, which keeps g++ 12
    // away from its double destruction of temporaries inside co_await expressions.)
    asio::awaitable<T> wait() { return initiate(Attach<NoHook>{this->shared_from_this(), {}}); }

    // Like wait(), but while suspended, a cancellation of the calling coroutine runs onCancel
    // (on the coroutine's executor). onCancel is expected to see to it that the handle is
    // completed; the wait itself still ends only then.
    template <class OnCancel>
    asio::awaitable<T> waitWithHook(OnCancel onCancel) {
        return initiate(Attach<OnCancel>{this->shared_from_this(), std::move(onCancel)});
    }

private:
    using Outcome = std::variant<Value, std::exception_ptr>;
    OneShot() = default;

    struct NoHook {};
    template <class OnCancel>
    struct Attach {
        std::shared_ptr<OneShot> self;
        OnCancel onCancel;
        template <class Handler>
        void operator()(Handler handler) {
            if constexpr (!std::is_same_v<OnCancel, NoHook>) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                if (slot.is_connected()) {
                    slot.assign([onCancel = std::move(onCancel)](asio::cancellation_type type) mutable {
                        if (type != asio::cancellation_type::none) onCancel();
                    });
                }
            }
            self->attach(std::move(handler));
        }
    };

    template <class Initiation>
    static asio::awaitable<T> initiate(Initiation initiation) {
        if constexpr (std::is_void_v<T>) {
            return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(std::move(initiation),
                                                                                                asio::use_awaitable);
        } else {
            return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, T)>(
                std::move(initiation), asio::use_awaitable);
        }
    }

    template <class Handler>
    void attach(Handler handler) {
        std::unique_lock lock(mutex_);
        if (outcome_) {
            Outcome outcome = std::move(*outcome_);
            outcome_.reset();
            lock.unlock();
            deliver(std::move(handler), std::move(outcome));
            return;
        }
        // The waiting coroutine keeps this object alive through wait(), so `this` is safe here.
        waiter_ = UniqueTask([this, h = std::move(handler)]() mutable {
            std::unique_lock lock(mutex_);
            Outcome outcome = std::move(*outcome_);
            outcome_.reset();
            lock.unlock();
            deliver(std::move(h), std::move(outcome));
        });
    }

    template <class Handler>
    static void deliver(Handler handler, Outcome outcome) {
        auto ex = asio::get_associated_executor(handler);
        asio::post(ex, [h = std::move(handler), o = std::move(outcome)]() mutable {
            if constexpr (std::is_void_v<T>) {
                h(o.index() == 1 ? std::get<1>(o) : std::exception_ptr());
            } else if (o.index() == 1) {
                h(std::get<1>(o), T{});
            } else {
                h(std::exception_ptr(), std::move(std::get<0>(o)));
            }
        });
    }

    bool resolve(Outcome outcome) {
        UniqueTask waiter;
        {
            std::lock_guard lock(mutex_);
            if (resolved_) return false;
            resolved_ = true;
            outcome_ = std::move(outcome);
            waiter = std::move(waiter_);
        }
        if (waiter) waiter();
        return true;
    }

    mutable std::mutex mutex_;
    bool resolved_ = false;
    std::optional<Outcome> outcome_;
    UniqueTask waiter_;
};

}  // namespace kestro::platform
