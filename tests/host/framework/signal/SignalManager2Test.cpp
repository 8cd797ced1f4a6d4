/*
 * Exercises a table of signals kept by name, from the first connect or create to the last release.
 * A name is Absent, Pending while it has only connections, or Created while a caller holds the
 * signal from createSignal; an emission reaches handlers only in the last state. The manager owns
 * neither side: dropping the signal or a connection is what changes the table, so the tests keep
 * these pointers in locals or in a container and reset them at chosen moments. Later tests cover
 * changes made from inside a running handler, signature mismatches and repeated lookups from one
 * thread.
 */
#include "host/framework/SignalManager2.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/LogCapture.h"

namespace {

using Framework::SignalManager2;
using State = SignalManager2::EntryState;
using Container = nsNamedSigslot::ObjectContainer<nsNamedSigslot::ObjectBase>;

// Handlers often capture locals of the test body by reference, and those locals go before the
// fixture's members do. Nothing may therefore emit once the body has ended, while the container
// can still hold such handlers.
class SignalManager2Test : public ::testing::Test {
protected:
    // A manager of the test's own, declared first so it outlives every signal and connection.
    SignalManager2 manager;
    // Keeps connections alive for tests that never need to drop one singly; release() drops them
    // together.
    std::shared_ptr<Container> owner = std::make_shared<Container>();

    // Sig has to be written out at the call, since it can't be deduced from a lambda; once it is
    // given, the lambda converts to std::function.
    template <class Sig>
    auto connect(const std::string& name, std::function<Sig> handler, const std::string& label = "Test::onSignal") {
        return manager.connect<Sig>(name, std::move(handler), label);
    }
};

// Two signatures are used on one name: neither emission may bind it, or the second would meet a
// mismatch and an entry would remain.
TEST_F(SignalManager2Test, UnknownNameEmitsNothingAndLeavesNoEntry) {
    manager.emitSignal<void(int)>("NobodyCreatedThis", 1);
    manager.emitSignal<void()>("NobodyCreatedThis");
    EXPECT_EQ(manager.entryState("NobodyCreatedThis"), State::Absent);
    EXPECT_TRUE(manager.entries().empty());
}

// The state goes from Pending to Created, and the waiting connection moves along with it. The
// emission of 1 is lost rather than queued, so the handler sees just 2.
TEST_F(SignalManager2Test, HandlerConnectedBeforeCreationRunsFromTheFirstEmissionAfterIt) {
    std::vector<int> seen;
    owner->add(connect<void(int)>("Late", [&seen](int v) { seen.push_back(v); }));
    EXPECT_EQ(manager.entryState("Late"), State::Pending);

    manager.emitSignal<void(int)>("Late", 1);  // pending: never emitted
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(manager.entryState("Late"), State::Pending);

    auto signal = manager.createSignal<void(int)>("Late");
    ASSERT_TRUE(signal);
    EXPECT_EQ(manager.entryState("Late"), State::Created);
    EXPECT_EQ(signal->connectionCount(), 1u);
    manager.emitSignal<void(int)>("Late", 2);
    EXPECT_EQ(seen, std::vector<int>({2}));
}

// The signal lives as long as some copy of its pointer does. Resetting second leaves first as the
// owner, so the entry and its handler stay.
TEST_F(SignalManager2Test, CreatingAgainReturnsTheSameSignalAndDroppingThatCopyKeepsItAlive) {
    int calls = 0;
    auto first = manager.createSignal<void()>("Twice");
    owner->add(connect<void()>("Twice", [&calls] { ++calls; }));
    auto second = manager.createSignal<void()>("Twice");
    EXPECT_EQ(first.get(), second.get());
    second.reset();
    manager.emitSignal<void()>("Twice");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(manager.entryState("Twice"), State::Created);
}

TEST_F(SignalManager2Test, HandlersRunInConnectOrderAndRemovalsKeepTheOrder) {
    auto signal = manager.createSignal<void()>("Order");
    std::vector<std::string> calls;
    // The tag is captured by value because the handler outlives the string passed in.
    auto make = [&](const std::string& tag) {
        return connect<void()>("Order", [&calls, tag] { calls.push_back(tag); }, "Test::" + tag);
    };
    auto a = make("a"), b = make("b"), c = make("c"), d = make("d");
    auto aAgain = make("a");  // the same handler twice runs twice

    manager.emitSignal<void()>("Order");
    EXPECT_EQ(calls, std::vector<std::string>({"a", "b", "c", "d", "a"}));

    calls.clear();
    // Removes one handler from the middle and the then last but one, so the gaps must close
    // without reordering: a, c, a remain.
    b.reset();
    d.reset();
    manager.emitSignal<void()>("Order");
    EXPECT_EQ(calls, std::vector<std::string>({"a", "c", "a"}));

    calls.clear();
    auto e = make("e");
    manager.emitSignal<void()>("Order");
    EXPECT_EQ(calls, std::vector<std::string>({"a", "c", "a", "e"}));
    // The four are a, c, aAgain and e; the two that were reset no longer count.
    EXPECT_EQ(signal->connectionCount(), 4u);
}

// An emission must not pick up handlers added while it runs, otherwise a handler that connects on
// each call could keep it going forever.
TEST_F(SignalManager2Test, HandlerConnectedDuringAnEmissionFirstRunsOnTheNext) {
    auto signal = manager.createSignal<void()>("Grow");
    std::vector<std::string> calls;
    std::shared_ptr<nsNamedSigslot::Connection<void()>> added;
    owner->add(connect<void()>("Grow", [&] {
        calls.push_back("first");
        // Connects just once. A second connect would replace the pointer in added and so drop the
        // very handler the next emission has to run.
        if (!added) added = connect<void()>("Grow", [&calls] { calls.push_back("added"); });
    }));

    manager.emitSignal<void()>("Grow");
    EXPECT_EQ(calls, std::vector<std::string>({"first"}));
    calls.clear();
    manager.emitSignal<void()>("Grow");
    EXPECT_EQ(calls, std::vector<std::string>({"first", "added"}));
}

// Emission is synchronous and may re-enter. h1 at depth 0 emits depth 1, which runs h1 and h2 to
// the end before the outer emission goes on to h2 at depth 0. The depth check ends the recursion.
TEST_F(SignalManager2Test, NestedEmissionOfTheSameSignalCompletesFirst) {
    auto signal = manager.createSignal<void(int)>("Nest");
    std::vector<std::string> calls;
    owner->add(connect<void(int)>("Nest", [&](int depth) {
        calls.push_back("h1@" + std::to_string(depth));
        if (depth == 0) manager.emitSignal<void(int)>("Nest", 1);
    }));
    owner->add(connect<void(int)>("Nest", [&](int depth) { calls.push_back("h2@" + std::to_string(depth)); }));

    manager.emitSignal<void(int)>("Nest", 0);
    EXPECT_EQ(calls, std::vector<std::string>({"h1@0", "h1@1", "h2@1", "h2@0"}));
}

// A connection object may outlive its signal. It is then detached for good: reusing the name
// starts a new signal that doesn't adopt it.
TEST_F(SignalManager2Test, DroppedSignalLeavesNoEntryAndALaterConnectStartsAFreshPendingSignal) {
    int oldCalls = 0;
    int newCalls = 0;
    auto signal = manager.createSignal<void()>("Gone");
    auto oldConnection = connect<void()>("Gone", [&oldCalls] { ++oldCalls; });

    // This is the only copy of the pointer, so the entry goes at once even though a connection is
    // still held.
    signal.reset();
    EXPECT_EQ(manager.entryState("Gone"), State::Absent);
    EXPECT_TRUE(oldConnection->isDetached());
    manager.emitSignal<void()>("Gone");
    EXPECT_EQ(oldCalls, 0);

    auto newConnection = connect<void()>("Gone", [&newCalls] { ++newCalls; });
    EXPECT_EQ(manager.entryState("Gone"), State::Pending);
    auto again = manager.createSignal<void()>("Gone");
    manager.emitSignal<void()>("Gone");
    EXPECT_EQ(oldCalls, 0);
    EXPECT_EQ(newCalls, 1);

    // Releasing the detached connection leaves the new signal untouched.
    oldConnection.reset();
    // The old connection carries the same name, so its release must not remove anything from the
    // new signal by name alone.
    EXPECT_EQ(again->connectionCount(), 1u);
    manager.emitSignal<void()>("Gone");
    EXPECT_EQ(newCalls, 2);
}

TEST_F(SignalManager2Test, PendingSignalWithoutConnectionsIsDroppedAndFreesItsName) {
    auto connection = connect<void(int)>("Abandoned", [](int) {});
    EXPECT_EQ(manager.entryState("Abandoned"), State::Pending);
    // A pending entry is held up by its connections, and this was the only one.
    connection.reset();
    EXPECT_EQ(manager.entryState("Abandoned"), State::Absent);
    // The name is no longer bound to void(int).
    EXPECT_TRUE(manager.createSignal<void(bool)>("Abandoned"));
}

// An exception passes straight through to the caller of emitSignal, and handlers further down the
// order are not run.
TEST_F(SignalManager2Test, ThrowingHandlerStopsTheEmissionAndReachesTheEmitter) {
    auto signal = manager.createSignal<void()>("Throw");
    std::vector<std::string> calls;
    owner->add(connect<void()>("Throw", [&calls] { calls.push_back("before"); }));
    owner->add(connect<void()>("Throw", [] { throw std::runtime_error("handler failed"); }));
    owner->add(connect<void()>("Throw", [&calls] { calls.push_back("after"); }));

    EXPECT_THROW(manager.emitSignal<void()>("Throw"), std::runtime_error);
    EXPECT_EQ(calls, std::vector<std::string>({"before"}));
    // Nothing the emission took is left behind: no lock, no extra reference.
    EXPECT_EQ(signal.use_count(), 1);
    EXPECT_EQ(manager.entryState("Throw"), State::Created);
    // The second run proves the signal is still usable: "before" is recorded once more, which
    // makes two, and "after" is still never reached.
    EXPECT_THROW(manager.emitSignal<void()>("Throw"), std::runtime_error);
    EXPECT_EQ(calls.size(), 2u);
}

// Switching off works at two levels: a disabled signal runs no handler, a disabled connection is
// passed over while its neighbours still run.
TEST_F(SignalManager2Test, DisabledSignalIgnoresEmissionsAndDisabledConnectionIsSkipped) {
    auto signal = manager.createSignal<void()>("Switch");
    std::vector<std::string> calls;
    auto a = connect<void()>("Switch", [&calls] { calls.push_back("a"); });
    auto b = connect<void()>("Switch", [&calls] { calls.push_back("b"); });
    auto c = connect<void()>("Switch", [&calls] { calls.push_back("c"); });

    signal->setEnabled(false);
    manager.emitSignal<void()>("Switch");
    EXPECT_TRUE(calls.empty());

    // The emission made while the signal was off is not delivered now; the list below holds just
    // the calls of the next one.
    signal->setEnabled(true);
    b->setEnabled(false);
    manager.emitSignal<void()>("Switch");
    EXPECT_EQ(calls, std::vector<std::string>({"a", "c"}));
}

// The emission must notice a connection that goes away after it has started, and still reach the
// handlers behind it.
TEST_F(SignalManager2Test, ConnectionReleasedDuringAnEmissionIsSkippedOnceGone) {
    auto signal = manager.createSignal<void()>("Cut");
    std::vector<std::string> calls;
    std::shared_ptr<nsNamedSigslot::Connection<void()>> victim;
    auto cutter = connect<void()>("Cut", [&] {
        calls.push_back("cutter");
        victim.reset();
    });
    // Connected after the cutter so that it comes later in the order; the other way round it would
    // already have run when it is dropped.
    victim = connect<void()>("Cut", [&calls] { calls.push_back("victim"); });
    auto last = connect<void()>("Cut", [&calls] { calls.push_back("last"); });

    manager.emitSignal<void()>("Cut");
    EXPECT_EQ(calls, std::vector<std::string>({"cutter", "last"}));
    EXPECT_EQ(signal->connectionCount(), 2u);
}

// The handler drops the last pointer the test holds, so the running emission must keep the signal
// alive itself. The remaining handler still runs, and the entry is gone once the emission returns.
TEST_F(SignalManager2Test, SignalDroppedDuringAnEmissionLivesUntilTheEmissionEnds) {
    auto signal = manager.createSignal<void()>("Drop");
    std::vector<std::string> calls;
    owner->add(connect<void()>("Drop", [&] {
        calls.push_back("dropper");
        signal.reset();
    }));
    owner->add(connect<void()>("Drop", [&calls] { calls.push_back("after"); }));

    manager.emitSignal<void()>("Drop");
    EXPECT_EQ(calls, std::vector<std::string>({"dropper", "after"}));
    EXPECT_EQ(manager.entryState("Drop"), State::Absent);
}

// The first handler overwrites its argument. If handlers shared one string, the reader would
// record "spoiled", and the emitter's own text could change too.
TEST_F(SignalManager2Test, EachHandlerGetsItsOwnCopyOfTheArguments) {
    auto signal = manager.createSignal<void(std::string)>("Copy");
    std::vector<std::string> seen;
    auto spoiler = connect<void(std::string)>("Copy", [&seen](std::string s) {
        seen.push_back(s);
        s = "spoiled";
    });
    auto reader = connect<void(std::string)>("Copy", [&seen](std::string s) { seen.push_back(s); });

    const std::string text = "original";
    manager.emitSignal<void(std::string)>("Copy", text);
    EXPECT_EQ(seen, std::vector<std::string>({"original", "original"}));
    EXPECT_EQ(text, "original");
}

// A name is bound to one signature while its entry exists; any operation with another one is
// refused, logged, and leaves the name as it was.
TEST_F(SignalManager2Test, OperationsWithAnotherSignatureAreRefusedAndLogged) {
    struct Case {
        const char* bind;  // "created" or "pending"
        const char* op;
        std::function<bool(SignalManager2&)> refusedOp;  // true when refused
    };
    // The name is bound to void(int) in each case. The match is on the exact type, so
    // void(unsigned int) or void(long) is refused although the arguments would convert.
    const std::vector<Case> cases = {
        {"created", "create", [](SignalManager2& m) { return !m.createSignal<void(unsigned int)>("Bound"); }},
        {"created", "connect",
         [](SignalManager2& m) { return !m.connect<void(std::string)>("Bound", [](std::string) {}, "Test::onWrong"); }},
        {"created", "emit",
         [](SignalManager2& m) {
             // The lambda returns true regardless, so for an emission the refusal has to show in
             // the log line checked below.
             m.emitSignal<void(long)>("Bound", 5L);
             return true;
         }},
        {"pending", "create", [](SignalManager2& m) { return !m.createSignal<void(bool)>("Bound"); }},
        {"pending", "connect",
         [](SignalManager2& m) { return !m.connect<void()>("Bound", [] {}, "Test::onWrong"); }},
        {"pending", "emit",
         [](SignalManager2& m) {
             m.emitSignal<void(int, int)>("Bound", 1, 2);
             return true;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bind) + " " + c.op);
        SignalManager2 m;
        int calls = 0;
        std::shared_ptr<nsNamedSigslot::Signal<void(int)>> signal;
        if (std::string(c.bind) == "created") signal = m.createSignal<void(int)>("Bound");
        auto connection = m.connect<void(int)>("Bound", [&calls](int) { ++calls; }, "Test::onBound");

        // Starts after the set-up, so a captured mismatch can come only from the operation under
        // test.
        ZefTest::LogCapture log;
        EXPECT_TRUE(c.refusedOp(m));
        EXPECT_TRUE(log.contains(std::string("signal_signature_mismatch|op=") + c.op + ", name=Bound, bound=void (int)"));
        EXPECT_EQ(calls, 0);

        // The refused operation must leave no trace: still one entry, with its first signature and
        // its one connection. A wrongly accepted connect would make that two.
        const auto entries = m.entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].signature, std::type_index(typeid(void(int))));
        EXPECT_EQ(entries[0].connections, 1u);
        // A pending case has no signal to emit on, so only the created ones can show that the
        // handler still works.
        if (signal) {
            m.emitSignal<void(int)>("Bound", 7);
            EXPECT_EQ(calls, 1);
        }
    }
}

// Unlike a refused create, this one comes after the last pointer is gone, so the name is free and
// nothing is logged.
TEST_F(SignalManager2Test, ReleasedSignalFreesItsNameForAnotherSignature) {
    ZefTest::LogCapture log;
    auto first = manager.createSignal<void(int)>("Rebind");
    first.reset();
    auto second = manager.createSignal<void(bool)>("Rebind");
    EXPECT_TRUE(second);
    EXPECT_FALSE(log.contains("signal_signature_mismatch"));
}

// An emitting thread remembers what it looked up; every change of the table must reach it.
TEST_F(SignalManager2Test, RepeatedEmissionsByNameFollowEveryChangeOfTheTable) {
    // Stays active for the whole test, so the count further down also covers the emissions made
    // before the name was rebound.
    ZefTest::LogCapture log;
    std::vector<std::string> seen;
    auto emitInt = [&] { manager.emitSignal<void(int)>("Changing", 1); };

    emitInt();  // absent
    owner->add(connect<void(int)>("Changing", [&seen](int) { seen.push_back("pending"); }));
    emitInt();  // pending: nothing runs
    auto created = manager.createSignal<void(int)>("Changing");
    emitInt();
    // One call from three emissions: the first found no entry, the second only a pending one. Had
    // the thread kept either answer, the third would have been lost.
    EXPECT_EQ(seen, std::vector<std::string>({"pending"}));

    // Handlers and signal both go, which frees the name for another signature. The container can
    // be filled again after a release, as the next add shows.
    owner->release();
    created.reset();
    emitInt();  // gone
    auto rebound = manager.createSignal<void(std::string)>("Changing");
    owner->add(connect<void(std::string)>("Changing", [&seen](std::string v) { seen.push_back(v); }));
    emitInt();  // the name is bound to the other signature now
    // Exactly one refusal, from the emission just above. A remembered void(int) signal would have
    // hidden it.
    EXPECT_EQ(log.count("signal_signature_mismatch|op=emit, name=Changing"), 1u);
    manager.emitSignal<void(std::string)>("Changing", std::string("rebound"));
    EXPECT_EQ(seen, std::vector<std::string>({"pending", "rebound"}));

    // Far more names than a thread remembers at once, emitted in turn: each reaches its own.
    std::vector<std::shared_ptr<nsNamedSigslot::Signal<void(int)>>> signals;
    // One sum per name, so a value that reaches the wrong handler upsets the totals.
    std::vector<int> hits(40, 0);
    for (int i = 0; i < 40; ++i) {
        const std::string name = "Many" + std::to_string(i);
        signals.push_back(manager.createSignal<void(int)>(name));
        owner->add(connect<void(int)>(name, [&hits, i](int v) { hits[i] += v; }));
    }
    for (int round = 1; round <= 3; ++round) {
        // The name is a new temporary string each time, so a remembered lookup has to match by
        // text and not by where the text was stored.
        for (int i = 0; i < 40; ++i) manager.emitSignal<void(int)>(std::string("Many" + std::to_string(i)), i + 1);
    }
    // Each of the three rounds adds i + 1, so index 4 ends at 3 * 5 = 15. A lost, doubled or
    // misdirected emission changes the sum.
    for (int i = 0; i < 40; ++i) EXPECT_EQ(hits[i], 3 * (i + 1)) << "Many" << i;
}

// A std::function without a target would throw when called, so it is turned away at connect. The
// name stays Absent instead of being left pending.
TEST_F(SignalManager2Test, EmptyHandlerIsRefusedWithoutMakingAnEntry) {
    ZefTest::LogCapture log;
    EXPECT_FALSE(connect<void()>("Empty", std::function<void()>(), "Test::onNothing"));
    EXPECT_TRUE(log.contains("signal_connect_empty_handler|name=Empty, label=Test::onNothing"));
    EXPECT_EQ(manager.entryState("Empty"), State::Absent);
}

}  // namespace
