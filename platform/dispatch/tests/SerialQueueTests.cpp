/*
 * Checks SerialQueue on its real thread: one item at a time in order, exceptions carried out of
 * sync(), waiting with drain(), and identity and keyed values kept per queue. Work writes to the
 * test's locals, and these are read only after sync(), drain() or the destructor's join has waited
 * for that work.
 */
#include "platform/dispatch/SerialQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace platform {
namespace {

TEST(SerialQueue, RunsOneAtATimeInPostOrderAcrossProducers)
{
    std::vector<int> order;
    static constexpr int kPerProducer = 2000;
    // Counts the items running now. Each adds one on entry, and finding anything but zero there
    // means another item had not yet left.
    std::atomic<int> inside{0};
    bool overlapped = false;
    {
        SerialQueue queue("test.fifo");
        auto produce = [&](int base) {
            for (int i = 0; i < kPerProducer; ++i)
                queue.async([&, v = base + i] {
                    overlapped |= inside.fetch_add(1) != 0;
                    order.push_back(v);
                    inside.fetch_sub(1);
                });
        };
        std::thread a(produce, 0), b(produce, kPerProducer);
        a.join();
        b.join();
        // Leaving the scope runs everything already posted before joining.
    }
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), 2u * kPerProducer);
    // One last-seen value per producer: numbers below 2000 came from a, the rest from b. Starting
    // at -1 and 1999 lets the first of each, 0 and 2000, pass the check.
    int lastA = -1, lastB = kPerProducer - 1;
    for (int v : order) {
        int& last = v < kPerProducer ? lastA : lastB;
        EXPECT_GT(v, last);
        last = v;
    }
}

TEST(SerialQueue, SyncRunsOnTheQueueAndRethrows)
{
    SerialQueue queue("test.sync");
    bool onQueue = false;
    queue.sync([&] { onQueue = queue.isCurrent(); });
    EXPECT_TRUE(onQueue);
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_THROW(queue.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
    // The queue survives a throwing sync block.
    int value = 0;
    queue.sync([&] { value = 7; });
    EXPECT_EQ(value, 7);
}

TEST(SerialQueue, DrainWaitsForEarlierWork)
{
    SerialQueue queue("test.drain");
    std::atomic<int> ran{0};
    queue.async([&] {
        // The delay makes it likely that drain() is called while this item is unfinished, so a
        // drain() that returned early would show.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ran = 1;
    });
    queue.drain();
    EXPECT_EQ(ran.load(), 1);
}

TEST(SerialQueue, IsCurrentIsPerQueue)
{
    SerialQueue a("test.a"), b("test.b");
    bool aSeesB = true, bSeesB = false;
    b.sync([&] {
        aSeesB = a.isCurrent();
        bSeesB = b.isCurrent();
    });
    EXPECT_FALSE(aSeesB);
    EXPECT_TRUE(bSeesB);
    EXPECT_EQ(a.label(), "test.a");
}

TEST(SerialQueue, SpecificsArePerQueueAndVisibleFromItsWork)
{
    static int key; // any address works as a key
    int tagA = 1, tagB = 2;
    SerialQueue a("test.a"), b("test.b");
    a.setSpecific(&key, &tagA);
    b.setSpecific(&key, &tagB);
    void* seenOnA = nullptr;
    void* seenOnB = nullptr;
    a.sync([&] { seenOnA = SerialQueue::currentSpecific(&key); });
    b.sync([&] { seenOnB = SerialQueue::currentSpecific(&key); });
    EXPECT_EQ(seenOnA, &tagA);
    EXPECT_EQ(seenOnB, &tagB);
    // The test's own thread belongs to no queue, so there is nothing to look the key up in.
    EXPECT_EQ(SerialQueue::currentSpecific(&key), nullptr);

    a.setSpecific(&key, nullptr);
    EXPECT_EQ(a.getSpecific(&key), nullptr);
    EXPECT_EQ(b.getSpecific(&key), &tagB);
}

} // namespace
} // namespace platform
