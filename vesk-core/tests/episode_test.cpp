// Episode tracker: spans, invalidation against a slot-set reference, and seeded windows.
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <set>
#include <vector>

#include "buffer/episode.hpp"
#include "buffer/ringbuf.hpp"
#include "common/rng.hpp"

namespace {

using vesk::buffer::EpisodeSpan;
using vesk::buffer::EpisodeTracker;
using vesk::buffer::EpisodeWindow;

EpisodeTracker make_tracker(std::uint64_t capacity) {
    auto t = EpisodeTracker::create(capacity);
    EXPECT_TRUE(t.ok());
    return std::move(t).value();
}

// Reports `length` consecutive pushes from `start` (mod capacity), the last one done when `close`.
void push_episode(EpisodeTracker& t, std::uint64_t start, std::uint64_t length, bool close = true) {
    for (std::uint64_t j = 0; j < length; ++j) t.notify_push((start + j) % t.ring_capacity(), close && j + 1 == length);
}

std::vector<std::uint64_t> starts(const EpisodeTracker& t) {
    std::vector<std::uint64_t> out;
    for (const EpisodeSpan& s : t.episodes()) out.push_back(s.start);
    return out;
}

TEST(EpisodeTracker, CapacityZeroIsRefused) {
    auto t = EpisodeTracker::create(0);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().display(), "Buffer error: ring_capacity must be at least 1");
}

TEST(EpisodeTracker, NotifyPushOpensAndClosesSpans) {
    EpisodeTracker t = make_tracker(8);
    t.notify_push(5, true);
    ASSERT_EQ(t.episodes().size(), 1u);
    EXPECT_EQ(t.episodes()[0].start, 5u);
    EXPECT_EQ(t.episodes()[0].length, 1u);
    EXPECT_TRUE(t.episodes()[0].complete);
    EXPECT_FALSE(t.current_start());

    t.notify_push(6, false);
    t.notify_push(7, false);
    EXPECT_EQ(t.current_start(), 6u);
    EXPECT_EQ(t.current_len(), 2u);
    EXPECT_EQ(t.num_complete_episodes(), 1u);
    t.notify_push(0, true);
    EXPECT_EQ(t.episodes()[1].length, 3u);
    EXPECT_EQ(t.current_len(), 0u);
    EXPECT_EQ(t.num_complete_episodes(), 2u);
}

// Spans {6, 4} (positions 6, 7, 0, 1) and {2, 3} in a ring of 8.
TEST(EpisodeTracker, InvalidateWrappedSpans) {
    struct Case {
        std::uint64_t a, n;
        std::vector<std::uint64_t> kept;
    };
    const Case cases[] = {
        {0, 1, {2}}, {2, 1, {6}}, {5, 2, {2}}, {5, 1, {6, 2}}, {1, 0, {6, 2}}, {4, 3, {}}, {7, 8, {}},
    };
    for (const Case& c : cases) {
        EpisodeTracker t = make_tracker(8);
        push_episode(t, 6, 4);
        push_episode(t, 2, 3);
        t.invalidate_overwritten(c.a, c.n);
        EXPECT_EQ(starts(t), c.kept) << "a=" << c.a << " n=" << c.n;
    }
}

TEST(EpisodeTracker, InvalidateOpenSpan) {
    EpisodeTracker t = make_tracker(8);
    push_episode(t, 3, 3, false);
    t.invalidate_overwritten(2, 1);
    EXPECT_EQ(t.current_start(), 3u);
    t.invalidate_overwritten(5, 1);
    EXPECT_FALSE(t.current_start());
    EXPECT_EQ(t.current_len(), 0u);
    EXPECT_TRUE(t.episodes().empty());
    t.notify_push(6, false);
    t.notify_push(7, true);
    ASSERT_EQ(t.episodes().size(), 1u);
    EXPECT_EQ(t.episodes()[0].start, 6u);
    EXPECT_EQ(t.episodes()[0].length, 2u);
}

// Random spans and runs against the definition: a span goes exactly when its slot set meets the run's.
TEST(EpisodeTracker, InvalidateMatchesSlotSetReference) {
    vesk::Rng rng(3);
    for (int round = 0; round < 400; ++round) {
        const std::uint64_t c = 1 + rng.below(12);
        EpisodeTracker t = make_tracker(c);
        std::uint64_t pos = rng.below(c);
        const std::uint64_t spans = rng.below(5);
        for (std::uint64_t k = 0; k < spans; ++k) {
            const std::uint64_t len = 1 + rng.below(c + 1);
            push_episode(t, pos, len);
            pos = (pos + len + rng.below(3)) % c;
        }
        push_episode(t, pos, rng.below(c + 1), false);
        const std::uint64_t a = rng.below(c), n = rng.below(c + 2);

        std::set<std::uint64_t> run;
        for (std::uint64_t i = 0; i < n; ++i) run.insert((a + i) % c);
        auto hit = [&](std::uint64_t start, std::uint64_t len) {
            for (std::uint64_t j = 0; j < len; ++j)
                if (run.count((start + j) % c)) return true;
            return false;
        };
        std::vector<EpisodeSpan> want;
        for (const EpisodeSpan& s : t.episodes())
            if (!hit(s.start, s.length)) want.push_back(s);
        const bool open_kept = t.current_start() && !hit(*t.current_start(), t.current_len());

        t.invalidate_overwritten(a, n);
        ASSERT_EQ(t.episodes().size(), want.size()) << "round " << round;
        for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(t.episodes()[i].start, want[i].start);
        EXPECT_EQ(t.current_start().has_value(), open_kept) << "round " << round;
    }
}

TEST(EpisodeTracker, EpisodesAtLeast) {
    EpisodeTracker t = make_tracker(16);
    push_episode(t, 0, 3);
    push_episode(t, 3, 1);
    push_episode(t, 4, 5);
    push_episode(t, 9, 2, false);
    EXPECT_EQ(t.episodes_at_least(0), (std::vector<std::uint64_t>{0, 1, 2}));
    EXPECT_EQ(t.episodes_at_least(3), (std::vector<std::uint64_t>{0, 2}));
    EXPECT_TRUE(t.episodes_at_least(6).empty());
}

// Windows against the stated draws: a span index, then an offset in [0, length - seq_len] only when the
// span is longer than the window.
TEST(EpisodeTracker, SampleWindowsDrawOrder) {
    EpisodeTracker t = make_tracker(10);
    push_episode(t, 0, 2);  // too short for seq_len 3
    push_episode(t, 2, 3);  // exactly 3: no offset draw
    push_episode(t, 5, 5);  // positions 5..9
    push_episode(t, 0, 4);  // positions 0..3 again (the caller's business)
    for (std::uint64_t seq_len : {0u, 3u}) {
        auto got = t.sample_windows(40, seq_len, 17);
        ASSERT_TRUE(got.ok());
        const std::vector<std::uint64_t> eligible = t.episodes_at_least(seq_len);
        vesk::Rng rng(17);
        for (const EpisodeWindow& w : got.value()) {
            const std::uint64_t i = eligible[rng.below(eligible.size())];
            const EpisodeSpan& s = t.episodes()[i];
            const std::uint64_t d = s.length - seq_len;
            const std::uint64_t off = d > 0 ? rng.below(d + 1) : 0;
            EXPECT_EQ(w, (EpisodeWindow{i, (s.start + off) % 10, seq_len}));
        }
    }
}

TEST(EpisodeTracker, SampleWindowsEdgeCases) {
    EpisodeTracker t = make_tracker(8);
    EXPECT_EQ(t.sample_windows(0, 0, 1).error().display(), "Buffer error: no episodes with length >= 0");
    push_episode(t, 6, 4);
    push_episode(t, 2, 2, false);
    EXPECT_EQ(t.sample_windows(0, 5, 1).error().display(), "Buffer error: no episodes with length >= 5");
    EXPECT_TRUE(t.sample_windows(0, 4, 1).value().empty());
    // A span exactly seq_len long: every window is the whole span, wrapping past the ring's end.
    auto whole = t.sample_windows(5, 4, 9);
    ASSERT_EQ(whole.value().size(), 5u);
    for (const EpisodeWindow& w : whole.value()) EXPECT_EQ(w, (EpisodeWindow{0, 6, 4}));
    // seq_len 0 may start just after the span's last position.
    std::set<std::uint64_t> seen;
    auto any = t.sample_windows(200, 0, 9);
    for (const EpisodeWindow& w : any.value()) seen.insert(w.ring_start);
    EXPECT_EQ(seen, (std::set<std::uint64_t>{6, 7, 0, 1, 2}));
    EXPECT_EQ(t.sample_windows(3, 2, 4).value(), t.sample_windows(3, 2, 4).value());
    EXPECT_THROW((void)t.sample_windows(~std::uint64_t{0}, 2, 4), std::bad_alloc);
}

// episode_idx indexes the whole list, so it shifts down after an earlier span is dropped.
TEST(EpisodeTracker, WindowIndicesFollowTheList) {
    EpisodeTracker t = make_tracker(8);
    push_episode(t, 0, 2);
    push_episode(t, 2, 3);
    EXPECT_EQ(t.sample_windows(1, 3, 0).value()[0].episode_idx, 1u);
    t.invalidate_overwritten(1, 1);
    EXPECT_EQ(t.sample_windows(1, 3, 0).value()[0].episode_idx, 0u);
}

// The tracked push: a full ring's next push drops the spans over the overwritten slot before counting.
TEST(TrackedPush, WrapDropsTheOverwrittenEpisode) {
    auto ring = vesk::buffer::RingBuffer::create(4, 1, 1).value();
    EpisodeTracker t = make_tracker(4);
    const float x[1] = {0.0f};
    auto push = [&](bool terminated, bool truncated) {
        return vesk::buffer::tracked_push(ring, t, x, x, 0.0f, x, terminated, truncated);
    };
    ASSERT_TRUE(push(false, false).ok());
    ASSERT_TRUE(push(true, false).ok());  // episode {0, 2}
    ASSERT_TRUE(push(false, false).ok());
    ASSERT_TRUE(push(false, true).ok());  // episode {2, 2}, closed by truncation
    EXPECT_EQ(starts(t), (std::vector<std::uint64_t>{0, 2}));
    ASSERT_TRUE(push(false, false).ok());  // overwrites slot 0
    EXPECT_EQ(starts(t), (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(t.current_start(), 0u);

    ASSERT_TRUE(push(false, false).ok());  // overwrites slot 1, which no span covers any more
    EXPECT_EQ(t.current_len(), 2u);

    // Slot 2, next to go, belongs to episode {2, 2}: a rejected row still changes neither ring nor spans.
    const float two[2] = {0.0f, 0.0f};
    auto st = vesk::buffer::tracked_push(ring, t, two, x, 0.0f, x, true, false);
    EXPECT_EQ(st.error().display(), "Shape mismatch: expected obs_dim=1, got obs.len()=2");
    EXPECT_EQ(starts(t), (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(t.current_len(), 2u);
    EXPECT_EQ(ring.write_pos(), 2u);
}

}  // namespace
