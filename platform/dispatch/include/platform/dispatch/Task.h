#pragma once

// Coroutine tasks on executors.
//
// A task is a chain of Task<T> coroutines started with spawn(). It runs on
// one executor at a time (the one it was spawned on until it hops with
// onExecutor); every resumption after a suspension is posted to that
// executor, never run inline on the thread that caused it.
//
// Cancellation is a flag on the task. It never propagates: cancelling a task
// does not cancel tasks it spawned or tasks it awaits, and awaiting a task
// (join, result) is not cut short by the awaiting task's own cancellation.
// It is observed only where code asks (thisTask().isCancelled()) and by
// sleepFor, which ends early and returns false.
//
// Lifetimes: executors and the scheduler must outlive every task using them.
// A task whose executor is destroyed before it finishes, or that waits on a
// Continuation nobody resumes, never finishes and its frame is not freed.
// Awaiting a Task<T> directly (co_await f()) runs it as part of the awaiting
// task: same flag, same executor.

#include "platform/dispatch/Executor.h"
#include "platform/dispatch/Scheduler.h"

#include <atomic>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform {

// What code throws when it notices its task was cancelled and gives up.
struct CancellationError : std::exception {
    const char* what() const noexcept override { return "the task was cancelled"; }
};

template <class T = void>
class Task;
template <class T = void>
class TaskHandle;

namespace detail {

// A task's cancellation flag, plus the one wake-up its current cancellable
// wait (a sleep) registers. Thread-safe.
class CancelState {
public:
    bool isCancelled() const { return cancelled_.load(); }
    // Sets the flag, then runs and drops the registered wake-up, if any.
    void cancel();
    // Registers the wake-up; false (and nothing registered) when already cancelled.
    bool setWaker(std::function<void()> waker);
    void clearWaker();

private:
    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    std::function<void()> waker_;
};

// What a running task knows about itself; shared by all its coroutines.
// executor changes only on the task's own thread (onExecutor).
struct TaskContext {
    Executor* executor = nullptr;
    Scheduler* scheduler = nullptr;
    std::shared_ptr<CancelState> cancel;
};

struct PromiseBase {
    TaskContext* context = nullptr;
};

template <class P>
TaskContext& contextOf(std::coroutine_handle<P> h)
{
    static_assert(std::is_base_of_v<PromiseBase, P>, "this can only be awaited inside a Task coroutine");
    return *h.promise().context;
}

inline void resumeOn(Executor& executor, std::coroutine_handle<> h)
{
    executor.post([h] { h.resume(); });
}

template <class T>
struct Result {
    std::optional<T> value;
    std::exception_ptr error;
    T take()
    {
        if (error)
            std::rethrow_exception(error);
        return std::move(*value);
    }
    T copy() const
    {
        if (error)
            std::rethrow_exception(error);
        return *value;
    }
};

template <>
struct Result<void> {
    std::exception_ptr error;
    void take() const { copy(); }
    void copy() const
    {
        if (error)
            std::rethrow_exception(error);
    }
};

template <class T>
struct PromiseStorage : PromiseBase {
    Result<T> result;
    void return_value(T value) { result.value.emplace(std::move(value)); }
};

template <>
struct PromiseStorage<void> : PromiseBase {
    Result<void> result;
    void return_void() {}
};

// The shared state of a spawned task: its context, its outcome and who waits.
template <class T>
struct TaskState {
    TaskContext context;
    std::mutex mutex;
    bool done = false;
    Result<T> result;
    struct Waiter {
        Executor* executor;
        std::coroutine_handle<> handle;
    };
    std::vector<Waiter> waiters;

    bool isDone()
    {
        std::lock_guard lock(mutex);
        return done;
    }
    // False when the task is already done (the caller goes on without waiting).
    bool addWaiter(Executor& executor, std::coroutine_handle<> h)
    {
        std::lock_guard lock(mutex);
        if (done)
            return false;
        waiters.push_back({&executor, h});
        return true;
    }
    void complete(Result<T> outcome)
    {
        std::vector<Waiter> woken;
        {
            std::lock_guard lock(mutex);
            result = std::move(outcome);
            done = true;
            woken.swap(waiters);
        }
        for (auto& w : woken)
            resumeOn(*w.executor, w.handle);
    }
};

// The outermost coroutine of a spawned task: owns the body and records its
// outcome. Frees itself when done.
struct RootCoroutine {
    struct promise_type : PromiseBase {
        RootCoroutine get_return_object() { return {std::coroutine_handle<promise_type>::from_promise(*this)}; }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() {}
        void unhandled_exception() { std::terminate(); }
    };
    std::coroutine_handle<promise_type> handle;
};

template <class T, class F>
RootCoroutine runRoot(std::shared_ptr<TaskState<T>> state, F body)
{
    Result<T> outcome;
    try {
        if constexpr (std::is_void_v<T>)
            co_await body();
        else
            outcome.value.emplace(co_await body());
    } catch (...) {
        outcome.error = std::current_exception();
    }
    state->complete(std::move(outcome));
}

template <class T, bool kWithResult>
struct JoinAwaiter {
    std::shared_ptr<TaskState<T>> state;
    bool await_ready() const { return state->isDone(); }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h)
    {
        return state->addWaiter(*contextOf(h).executor, h);
    }
    auto await_resume() const
    {
        if constexpr (kWithResult)
            return state->result.copy();
    }
};

template <class T>
struct ContinuationState {
    std::atomic<bool> resumed{false};
    std::coroutine_handle<> handle;
    Executor* executor = nullptr;
    Result<T> result;
};

[[noreturn]] void continuationResumedTwice();

template <class T>
struct SpawnTraits;
template <class T>
struct SpawnTraits<Task<T>> {
    using Value = T;
};

template <class Promise, class T>
struct SubTaskAwaiter {
    std::coroutine_handle<Promise> child;
    bool await_ready() const noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> caller) noexcept
    {
        child.promise().context = &contextOf(caller);
        child.promise().continuation = caller;
        return child;
    }
    T await_resume() { return child.promise().result.take(); }
};

} // namespace detail

// A coroutine returning T (or throwing). Lazy: it runs when spawned or awaited.
template <class T>
class [[nodiscard]] Task {
public:
    struct promise_type : detail::PromiseStorage<T> {
        std::coroutine_handle<> continuation;
        Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        auto final_suspend() noexcept
        {
            struct Final {
                bool await_ready() noexcept { return false; }
                std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept
                {
                    return h.promise().continuation;
                }
                void await_resume() noexcept {}
            };
            return Final{};
        }
        void unhandled_exception() { this->result.error = std::current_exception(); }
    };

    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&&) = delete;
    ~Task()
    {
        if (handle_)
            handle_.destroy();
    }

    // Runs this coroutine inside the awaiting task; returns its value or
    // rethrows its exception.
    auto operator co_await() && noexcept { return detail::SubTaskAwaiter<promise_type, T>{handle_}; }

private:
    explicit Task(std::coroutine_handle<promise_type> h) : handle_(h) {}
    std::coroutine_handle<promise_type> handle_;
};

// A spawned task seen from outside. Copies refer to the same task; dropping
// every handle neither cancels nor stops it. All members are callable from
// any thread.
template <class T>
class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

    explicit operator bool() const { return state_ != nullptr; }
    // Sets the task's cancellation flag (and wakes its sleep); nothing else.
    void cancel() const { state_->context.cancel->cancel(); }
    bool isCancelled() const { return state_->context.cancel->isCancelled(); }
    bool done() const { return state_->isDone(); }

    // co_await join(): waits for the task to finish. Not cut short by the
    // awaiting task's cancellation.
    auto join() const { return detail::JoinAwaiter<T, false>{state_}; }
    // co_await result(): waits like join(), then returns a copy of the value
    // or rethrows the task's exception. May be awaited any number of times.
    auto result() const { return detail::JoinAwaiter<T, true>{state_}; }
    // The outcome of a finished task (precondition: done()), for code outside
    // a coroutine.
    T get() const { return state_->result.copy(); }

private:
    std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts body() as a new task with a cleared cancellation flag; the first
// step is posted to executor. body is a callable returning Task<T> (kept
// alive until the task finishes, so a lambda's captures stay valid) or a
// Task<T> itself. Callable from any thread. Nothing is inherited from the
// caller, so a "detached" task is simply one spawned on the concurrent queue
// (pool.at(Priority::utility)) whose handle may be dropped.
template <class Body>
auto spawn(Executor& executor, Scheduler& scheduler, Body body)
{
    if constexpr (std::is_invocable_v<Body&>) {
        using T = typename detail::SpawnTraits<std::invoke_result_t<Body&>>::Value;
        auto state = std::make_shared<detail::TaskState<T>>();
        state->context = {&executor, &scheduler, std::make_shared<detail::CancelState>()};
        auto root = detail::runRoot<T>(state, std::move(body));
        root.handle.promise().context = &state->context;
        detail::resumeOn(executor, root.handle);
        return TaskHandle<T>(std::move(state));
    } else {
        return spawn(executor, scheduler, [task = std::move(body)]() mutable { return std::move(task); });
    }
}

// The running task as it sees itself; obtained with co_await thisTask().
class CurrentTask {
public:
    CurrentTask() = default;
    explicit CurrentTask(const detail::TaskContext& context)
        : executor_(context.executor), scheduler_(context.scheduler), cancel_(context.cancel) {}

    bool isCancelled() const { return cancel_->isCancelled(); }
    // Throws CancellationError when the task has been cancelled.
    void checkCancellation() const
    {
        if (isCancelled())
            throw CancellationError();
    }
    // The executor the task was on when asked, and its scheduler.
    Executor& executor() const { return *executor_; }
    Scheduler& scheduler() const { return *scheduler_; }

private:
    Executor* executor_ = nullptr;
    Scheduler* scheduler_ = nullptr;
    std::shared_ptr<detail::CancelState> cancel_;
};

namespace detail {
struct ThisTaskAwaiter {
    CurrentTask current;
    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h)
    {
        current = CurrentTask(contextOf(h));
        return false;
    }
    CurrentTask await_resume() { return std::move(current); }
};
} // namespace detail

// co_await thisTask(): never suspends.
inline detail::ThisTaskAwaiter thisTask()
{
    return {};
}

// co_await sleepFor(d): suspends for d of uptime (time asleep does not
// count). co_await sleepUntil(t): suspends until the continuous clock reaches
// t (time asleep counts). Both return true when the time has come, false when
// the task is or becomes cancelled (the sleep then ends at once).
class SleepFor {
public:
    explicit SleepFor(Duration d) : duration_(d) {}
    explicit SleepFor(ContinuousTime until) : until_(until) {}
    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h)
    {
        return suspend(detail::contextOf(h), h);
    }
    bool await_resume() const noexcept;

    struct State;

private:
    bool suspend(detail::TaskContext& context, std::coroutine_handle<> h);

    Duration duration_{};
    std::optional<ContinuousTime> until_;
    std::shared_ptr<State> state_;
};

inline SleepFor sleepFor(Duration d)
{
    return SleepFor(d);
}

inline SleepFor sleepUntil(ContinuousTime t)
{
    return SleepFor(t);
}

namespace detail {
struct HopAwaiter {
    Executor& target;
    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h)
    {
        contextOf(h).executor = &target;
        if (target.isCurrent())
            return false;
        resumeOn(target, h);
        return true;
    }
    void await_resume() const noexcept {}
};
} // namespace detail

// co_await onExecutor(x): the task continues on x (at once when already on x).
inline detail::HopAwaiter onExecutor(Executor& target)
{
    return {target};
}

// The resuming side of withContinuation. Copyable; exactly one resume*() call
// may happen, from any thread (a second one is a programming error: the
// process reports it and aborts). The waiting task continues on its own
// executor, never on the resuming thread.
template <class T>
class Continuation {
public:
    explicit Continuation(std::shared_ptr<detail::ContinuationState<T>> state) : state_(std::move(state)) {}

    template <class U = T>
        requires(!std::is_void_v<U>)
    void resume(U value) const
    {
        claim();
        state_->result.value.emplace(std::move(value));
        detail::resumeOn(*state_->executor, state_->handle);
    }
    void resume() const
        requires std::is_void_v<T>
    {
        claim();
        detail::resumeOn(*state_->executor, state_->handle);
    }
    void resumeThrowing(std::exception_ptr error) const
    {
        claim();
        state_->result.error = std::move(error);
        detail::resumeOn(*state_->executor, state_->handle);
    }

private:
    void claim() const
    {
        if (state_->resumed.exchange(true))
            detail::continuationResumedTwice();
    }
    std::shared_ptr<detail::ContinuationState<T>> state_;
};

namespace detail {
template <class T, class Start>
struct ContinuationAwaiter {
    Start start;
    std::shared_ptr<ContinuationState<T>> state = std::make_shared<ContinuationState<T>>();
    bool await_ready() const noexcept { return false; }
    template <class P>
    void await_suspend(std::coroutine_handle<P> h)
    {
        state->handle = h;
        state->executor = contextOf(h).executor;
        // From the moment start has the continuation, the task may be resumed
        // and even finished on another thread, destroying this awaiter: run
        // start from the stack.
        Start local = std::move(start);
        local(Continuation<T>(state));
    }
    T await_resume() { return state->result.take(); }
};
} // namespace detail

// co_await withContinuation<T>(start): suspends the task, then calls
// start(Continuation<T>) on the task's thread; the task continues with the
// value (or exception) passed to the continuation. Not cut short by
// cancellation.
template <class T, class Start>
detail::ContinuationAwaiter<T, Start> withContinuation(Start start)
{
    return {std::move(start)};
}

} // namespace platform
