/*
 * Checks the book that hands out invites and trades them for leases on two slots. Each test issues
 * an invite, joins with its id and credential, and then looks at the returned error or at the list
 * of active leases. Time is passed in as an argument, so expiry is tested by adding to a time
 * point instead of waiting. The last test lets threads race on one book.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/Admission.h"

using namespace quaverly;
using namespace std::chrono_literals;

namespace {
struct AdmissionBook : ::testing::Test {
    Admission book;
    // Well past the clock's epoch, so that moving back and forth by seconds stays positive.
    AdmissionClock::time_point now = AdmissionClock::time_point{} + 1000s;

    // value() makes a refused invite fail the test at once, so callers need not check.
    AdmissionInvite issue(std::chrono::seconds lifetime = 120s) { return book.issueInvite(now + lifetime, now).value(); }
};
}  // namespace

TEST_F(AdmissionBook, IssuesInvitesWithSixteenByteCredentials) {
    auto a = issue(), b = issue();
    EXPECT_EQ(a.credential.size(), 16u);
    EXPECT_NE(a.id, b.id);
    EXPECT_NE(a.credential, b.credential);
    EXPECT_EQ(a.expiresAt, now + 120s);
}

// An expiry equal to now already counts as past.
TEST_F(AdmissionBook, IssueRefusesAnExpiryThatIsNotInTheFuture) {
    auto r = book.issueInvite(now, now);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AdmissionError::expired);
}

TEST_F(AdmissionBook, JoinChecksInviteExpiryAndCredentialInOrder) {
    auto invite = issue(10s);
    // Two near misses: one byte too short, and the right length with a single bit changed in the
    // middle.
    Bytes shorter(invite.credential.begin(), invite.credential.end() - 1);
    Bytes flipped = invite.credential;
    flipped[7] ^= 0x01;

    auto unknown = book.join(Uuid::random(), invite.credential, now);
    EXPECT_EQ(unknown.error(), AdmissionError::unknownInvite);
    EXPECT_EQ(book.join(invite.id, shorter, now).error(), AdmissionError::invalidCredential);
    EXPECT_EQ(book.join(invite.id, flipped, now).error(), AdmissionError::invalidCredential);
    // Expiry is checked before the credential.
    EXPECT_EQ(book.join(invite.id, flipped, now + 10s).error(), AdmissionError::expired);
    EXPECT_EQ(book.join(invite.id, invite.credential, now + 10s).error(), AdmissionError::expired);
    // The expiry itself is excluded: at 10 s the invite is dead, 1 ns earlier it still admits.
    EXPECT_TRUE(book.join(invite.id, invite.credential, now + 10s - 1ns));
    // Five refused joins came before the good one, and none of them left a lease behind.
    EXPECT_EQ(book.activeLeases().size(), 1u);
}

TEST_F(AdmissionBook, FillsSlotZeroThenOneThenIsFullAndReusesFreedSlots) {
    auto invite = issue();
    auto first = book.join(invite.id, invite.credential, now).value();
    auto second = book.join(invite.id, invite.credential, now).value();
    EXPECT_EQ(first.slot, 0u);
    EXPECT_EQ(second.slot, 1u);
    // The invite is still valid and its credential right; only the lack of a free slot refuses
    // this one.
    EXPECT_EQ(book.join(invite.id, invite.credential, now).error(), AdmissionError::full);

    book.leave(first.id);
    book.leave(Uuid::random());  // unknown: ignored
    auto third = book.join(invite.id, invite.credential, now).value();
    // The lowest free slot is given out again, and the same invite serves a third join.
    EXPECT_EQ(third.slot, 0u);
    EXPECT_EQ(third.inviteID, invite.id);
}

TEST_F(AdmissionBook, ActiveLeasesAreOrderedBySlot) {
    auto invite = issue();
    auto a = book.join(invite.id, invite.credential, now).value();
    auto b = book.join(invite.id, invite.credential, now).value();
    book.leave(a.id);
    auto c = book.join(invite.id, invite.credential, now).value();  // slot 0, joined last
    auto leases = book.activeLeases();
    ASSERT_EQ(leases.size(), 2u);
    // Sorted by join time, b would come first; by slot, c does.
    EXPECT_EQ(leases[0], c);
    EXPECT_EQ(leases[1], b);
}

TEST_F(AdmissionBook, RevokeRemovesTheInviteAndOnlyItsLeases) {
    auto one = issue(), other = issue();
    auto a = book.join(one.id, one.credential, now).value();
    auto b = book.join(other.id, other.credential, now).value();
    book.revokeInvite(one.id);
    EXPECT_EQ(book.activeLeases(), std::vector<AdmissionLease>{b});
    EXPECT_EQ(book.join(one.id, one.credential, now).error(), AdmissionError::unknownInvite);
    // Slots are shared by all invites: the one freed by revoking the first invite goes to a guest
    // of the other.
    EXPECT_EQ(book.join(other.id, other.credential, now).value().slot, a.slot);
}

TEST_F(AdmissionBook, ExpiredInvitesStayUntilTheNextIssuePrunesThem) {
    auto old = issue(5s);
    now += 6s;
    EXPECT_EQ(book.join(old.id, old.credential, now).error(), AdmissionError::expired);
    // Issuing removes the expired invite, so the same join now fails as unknown instead of
    // expired.
    issue();
    EXPECT_EQ(book.join(old.id, old.credential, now).error(), AdmissionError::unknownInvite);
}

TEST_F(AdmissionBook, FailuresLeaveTheBookAsItWas) {
    auto invite = issue();
    auto lease = book.join(invite.id, invite.credential, now).value();
    (void)book.issueInvite(now, now);
    (void)book.join(invite.id, Bytes(16, 0), now);
    EXPECT_EQ(book.activeLeases(), std::vector<AdmissionLease>{lease});
    // The second slot is still free, so the failed calls used up neither a slot nor the invite.
    EXPECT_TRUE(book.join(invite.id, invite.credential, now));
}

TEST_F(AdmissionBook, ConcurrentJoinsNeverShareASlot) {
    // Many threads race for the two slots; the book must hand out each slot once.
    for (int round = 0; round < 50; ++round) {
        // A new book each round, so that both slots are open and the race is run afresh.
        Admission shared;
        auto invite = shared.issueInvite(now + 60s, now).value();
        std::vector<std::thread> threads;
        std::atomic<int> admitted{0};
        for (int t = 0; t < 6; ++t)
            threads.emplace_back([&] {
                // Listing the leases right after joining makes reads overlap with other threads'
                // joins.
                if (shared.join(invite.id, invite.credential, now)) ++admitted;
                (void)shared.activeLeases();
            });
        for (auto& t : threads) t.join();
        // Six threads want two slots, so exactly four must be refused.
        EXPECT_EQ(admitted.load(), 2);
        auto leases = shared.activeLeases();
        ASSERT_EQ(leases.size(), 2u);
        EXPECT_EQ(leases[0].slot, 0u);
        EXPECT_EQ(leases[1].slot, 1u);
    }
}
