// The controller model on its own, with a clock the test advances: the geometric rules,
// the contact process and the timed transitions, to the millisecond.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "protocol/Bodies.hpp"
#include "simulator/Controller.hpp"

namespace pb = tavik::protocol::body;
using namespace tavik::sim;
using namespace std::chrono_literals;

namespace {

// Rotations are written scalar first, so {1, 0, 0, 0} is no rotation. kQ1 and kQ2 are about 20
// degrees apart, kQ2 and kQ3 about 150, which the turn cases rely on.
constexpr Quat kQ1{0.49601, 0.763108, -0.413489, -0.025851};
constexpr Quat kQ2{0.351594, 0.840867, -0.409623, 0.039142};
constexpr Quat kQ3{0.51234, -0.734497, -0.442691, -0.045236};
const Pose kPose1{{906, 256, 227}, kQ1};
const Pose kPose2{{872, 256, 245}, kQ2};
const Pose kPose3{{897, 157, 224}, kQ3};
// The targets moved along their own z axis, as the scenarios compute them.
const Pose kPose1m10{{910.496, 263.356, 232.066}, kQ1};
// The number after m is the distance moved: from kPose1 the offsets are 8.993, 14.713 and 10.132,
// which make a length of 20. The orientation stays the same.
const Pose kPose1m20{{914.993, 270.713, 237.132}, kQ1};
const Pose kPose1m60{{932.979, 300.138, 257.397}, kQ1};
const Pose kPose1m100{{950.964, 329.564, 277.661}, kQ1};
const Pose kPose2m10{{874.222, 262.234, 252.497}, kQ2};
const Pose kPose3m10{{900.872, 149.073, 228.709}, kQ3};

wire::Bytes poseBytes(const Pose& p) { return pb::encodeToBytes(pb::Pose{p.position, p.orientation}); }
wire::Bytes flagBytes(bool on) { return pb::encodeToBytes(pb::Flag{on}); }

class ControllerTest : public ::testing::Test {
protected:
    // Requests come from this connection unless a test names another one, as the watchdog test
    // does with 2.
    static constexpr ConnId kOwner = 1;
    // now must be declared before model, because members are initialised in declaration order and
    // the model is built from this time.
    Time now = Time{} + 1000h;
    Controller model{ModelSettings{}, now};
    std::vector<Push> pushes;

    // The ACK text of a request: "" for success, the refusal text otherwise.
    std::string send(const std::string& type, const wire::Bytes& body = {}, ConnId conn = kOwner) {
        // Whatever is already due runs before the request is handled, without moving the clock.
        // Its pushes are therefore stored ahead of those the request causes.
        tick(0ms);
        const Outcome out = model.handle(conn, wire::Header{type, "ARM", body.size()}, body, now);
        pushes.insert(pushes.end(), out.pushes.begin(), out.pushes.end());
        EXPECT_FALSE(out.replies.empty());
        // at(0) throws when there is no reply, so the test stops there instead of reading past the
        // end after the expectation above has failed.
        const auto ack = pb::Ack::decode(out.replies.at(0).body);
        // A refusal without a message becomes "?", so that it can't be taken for the empty string
        // of success.
        return ack.statusCode == 1 ? "" : ack.message.value_or("?");
    }
    void tick(std::chrono::milliseconds d) {
        now += d;
        const auto p = model.advance(now);
        pushes.insert(pushes.end(), p.begin(), p.end());
    }
    // Reading also empties the list, so each check sees just the pushes since the previous call. A
    // test that leaves pushes unread will find them in its next check.
    std::vector<std::string> texts() {
        std::vector<std::string> t;
        for (const auto& p : pushes) t.push_back(p.text);
        pushes.clear();
        return t;
    }
    std::uint64_t reg() const { return model.statusRegister(now); }
    // The lower-case name means that GoogleTest doesn't call this by itself; tests that need a
    // powered and homed arm call it first. A failed ASSERT returns from this helper only, and the
    // calling test goes on.
    void setUp() {
        ASSERT_EQ(send("STARTSESSION", pb::encodeToBytes(pb::Text16{"[Orvane]_test"})), "");
        ASSERT_EQ(send("POWER", flagBytes(true)), "");
        tick(300ms);
        ASSERT_EQ(send("CAL", flagBytes(true)), "");
        tick(500ms);
        ASSERT_EQ(texts(), (std::vector<std::string>{"IDrivePowerOn", "IHomingDone"}));
    }
    // The 1000 ms cover a whole aligned motion, so the arm is at rest at p afterwards and the push
    // list is empty.
    void alignTo(const Pose& p) {
        ASSERT_EQ(send("ALIGN", poseBytes(p)), "");
        tick(1000ms);
        ASSERT_EQ(texts(), std::vector<std::string>{"IMotionComplete"});
    }
};

using Texts = std::vector<std::string>;

// Whole register values are compared, so an unexpected change of another bit fails too. The
// alignment adds 0xC0 to the low part: 0x327 becomes 0x3E7.
TEST_F(ControllerTest, ReferenceRegisters) {
    EXPECT_EQ(reg(), 0x4800000200u);
    setUp();
    EXPECT_EQ(reg(), 0x4800000327u);
    alignTo(kPose1);
    EXPECT_EQ(reg(), 0x48000003E7u);
}

TEST_F(ControllerTest, TimedTransitionsHappenExactlyWhenDue) {
    send("STARTSESSION", pb::encodeToBytes(pb::Text16{"t"}));
    send("POWER", flagBytes(true));
    // Each delay is checked on both sides: nothing at 299 ms, the push at 300. Sending adds no
    // time, so the sums are exact: 499 + 1 for homing and 749 + 1 + 250 for the move to park.
    tick(299ms);
    EXPECT_TRUE(texts().empty());
    tick(1ms);
    EXPECT_EQ(texts(), Texts{"IDrivePowerOn"});
    send("CAL", flagBytes(true));
    tick(499ms);
    EXPECT_TRUE(reg() & bits::homingRunning);
    tick(1ms);
    EXPECT_EQ(texts(), Texts{"IHomingDone"});
    send("MOVEPARK");
    tick(749ms);
    EXPECT_FALSE(reg() & bits::inTolerance);
    tick(1ms);
    EXPECT_TRUE(reg() & bits::inTolerance);  // the last quarter of the course
    EXPECT_FALSE(reg() & bits::motionComplete);
    tick(250ms);
    EXPECT_EQ(texts(), Texts{"IMotionComplete"});
}

TEST_F(ControllerTest, PowerOnClearsAStaleAbort) {
    setUp();
    send("ALIGN", poseBytes(kPose1));
    // Stopping a motion under way sets the aborted and the complete bit together, which gives the
    // stale state this test needs.
    send("STOP");
    EXPECT_EQ(reg() & (bits::motionAborted | bits::motionComplete), bits::motionAborted | bits::motionComplete);
    send("POWER", flagBytes(false));
    send("POWER", flagBytes(true));
    // The request alone doesn't clear the abort; the bits go when powering ends 300 ms later.
    EXPECT_TRUE(reg() & bits::motionAborted);
    tick(300ms);
    EXPECT_FALSE(reg() & (bits::motionAborted | bits::motionComplete));
}

struct ReachCase {
    const char* name;
    Pose target;
    const char* refusal;
};
// Keeps the listed test names short for ctest.
void PrintTo(const ReachCase& c, std::ostream* os) { *os << c.name; }


class ReachTest : public ControllerTest, public ::testing::WithParamInterface<ReachCase> {};

TEST_P(ReachTest, AlignAndCheckpointAgree) {
    setUp();
    const auto& c = GetParam();
    // The checkpoint goes first, while the arm is still at rest, because an accepted ALIGN starts
    // a motion. Both must give the same answer, and the axes move exactly when that answer is
    // empty.
    EXPECT_EQ(send("CHECKPOINT", poseBytes(c.target)), c.refusal);
    EXPECT_EQ(send("ALIGN", poseBytes(c.target)), c.refusal);
    EXPECT_EQ(static_cast<bool>(reg() & bits::axesMoving), std::string(c.refusal).empty());
}

// The reach limit is bracketed by distance from the origin: pose1_m60 is at about 1013 and
// accepted, pose1_m100 at about 1044 and refused. The point at the base lies only about 112 away
// and is refused as well. A quaternion of length 2 is accepted, one of length 0.1 is not.
INSTANTIATE_TEST_SUITE_P(
    Targets, ReachTest,
    ::testing::Values(ReachCase{"pose1", kPose1, ""}, ReachCase{"pose2", kPose2, ""}, ReachCase{"pose3", kPose3, ""},
                      ReachCase{"pose1_m10", kPose1m10, ""}, ReachCase{"pose1_m20", kPose1m20, ""},
                      ReachCase{"pose1_m60", kPose1m60, ""}, ReachCase{"pose2_m10", kPose2m10, ""},
                      ReachCase{"pose3_m10", kPose3m10, ""},
                      ReachCase{"pose1_m100", kPose1m100, "EOutOfReach"},
                      ReachCase{"far", {{1e8, 0, 0}, {1, 0, 0, 0}}, "EOutOfReach"},
                      ReachCase{"at_the_base", {{100, 0, 50}, {1, 0, 0, 0}}, "EOutOfReach"},
                      ReachCase{"below_the_floor", {{900, 0, -10}, {1, 0, 0, 0}}, "EJointOutOfRange"},
                      ReachCase{"not_finite", {{900, 0, NAN}, {1, 0, 0, 0}}, "EInvalidPose"},
                      ReachCase{"no_rotation", {{900, 0, 100}, {0, 0, 0, 0.1}}, "EInvalidPose"},
                      ReachCase{"unnormalised", {{900, 0, 100}, {2, 0, 0, 0}}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct TooFarCase {
    const char* name;
    ContactState contact;
    Pose from;
    Pose to;
    bool refused;
};
// Keeps the listed test names short for ctest.
void PrintTo(const TooFarCase& c, std::ostream* os) { *os << c.name; }


class TooFarTest : public ControllerTest,
                   public ::testing::WithParamInterface<std::tuple<TooFarCase, const char*>> {};

TEST_P(TooFarTest, DistanceCountsOnlyWhileServoing) {
    setUp();
    const auto& [c, type] = GetParam();
    // The start pose is reached before contact is requested, so the distance rule can't interfere
    // with getting there.
    alignTo(c.from);
    if (c.contact != ContactState::Idle) {
        send("CONTACT", flagBytes(true));
        // Contact is found 300 ms after the request when the arm is still. Without this tick the
        // model stays in the approaching state.
        if (c.contact != ContactState::Approaching) tick(300ms);
        if (c.contact == ContactState::Retracting) {
            send("CONTACT", flagBytes(false));
            tick(500ms);  // still retracting half a second later
        }
    }
    // If the preparation missed the intended state, the move below would test a different rule, so
    // the test stops here.
    ASSERT_EQ(model.contact(), c.contact);
    const auto before = reg();
    EXPECT_EQ(send(type, poseBytes(c.to)), c.refused ? "ETooFarFromCurrentPosition" : "");
    if (c.refused) EXPECT_EQ(reg(), before);  // a refusal changes nothing
    else EXPECT_TRUE(reg() & bits::axesMoving);
}

INSTANTIATE_TEST_SUITE_P(
    Moves, TooFarTest,
    ::testing::Combine(
        ::testing::Values(TooFarCase{"pose1_pose2_in_contact", ContactState::InContact, kPose1, kPose2, false},
                          TooFarCase{"pose1_pose2_retracting", ContactState::Retracting, kPose1, kPose2, false},
                          TooFarCase{"pose2_pose1_approaching", ContactState::Approaching, kPose2, kPose1, false},
                          TooFarCase{"pose1_shifted_in_contact", ContactState::InContact, kPose1, kPose1m20, false},
                          TooFarCase{"pose1_pose3_in_contact", ContactState::InContact, kPose1, kPose3, true},
                          TooFarCase{"pose1_pose3_retracting", ContactState::Retracting, kPose1, kPose3, true},
                          TooFarCase{"pose2_pose3_idle", ContactState::Idle, kPose2, kPose3, false}),
        ::testing::Values("ALIGN", "MOVE_C")),
    [](const auto& info) {
        // The type is part of the name because GoogleTest needs a unique name for each
        // combination.
        std::string type = std::get<1>(info.param);
        return std::string(std::get<0>(info.param).name) + "_" + (type == "ALIGN" ? "align" : "movec");
    });

struct TurnCase {
    const char* name;
    const char* type;
    Pose from;
    Pose to;
    bool aborted;
};
// Keeps the listed test names short for ctest.
void PrintTo(const TurnCase& c, std::ostream* os) { *os << c.name; }


class TurnTest : public ControllerTest, public ::testing::WithParamInterface<TurnCase> {};

TEST_P(TurnTest, OnlyStraightMovesWithLargeTurnsAbort) {
    setUp();
    const auto& c = GetParam();
    alignTo(c.from);
    ASSERT_EQ(send(c.type, poseBytes(c.to)), "");
    // An aborting move must have ended by 400 ms, well before the 1000 ms given to a complete one.
    // Both report IMotionComplete, so only the aborted bit tells them apart.
    tick(c.aborted ? 400ms : 1000ms);
    EXPECT_EQ(texts(), Texts{"IMotionComplete"});
    EXPECT_TRUE(reg() & bits::motionComplete);
    EXPECT_EQ(static_cast<bool>(reg() & bits::motionAborted), c.aborted);
    EXPECT_FALSE(reg() & bits::axesMoving);
    if (c.aborted) {  // stopped part-way, still in reach for whatever comes next
        const Pose p = model.currentPose(now);
        EXPECT_GT(distance(p.position, c.to.position), 1.0);
        EXPECT_LT(norm(p.position), 1030.0);
    }
}

// The same turn of about 150 degrees appears under both types: it aborts as MOVE_C and completes
// as ALIGN. The 20 degree case shows that a small turn doesn't abort a MOVE_C.
INSTANTIATE_TEST_SUITE_P(
    Turns, TurnTest,
    ::testing::Values(TurnCase{"movec_shift_only", "MOVE_C", kPose1, kPose1m20, false},
                      TurnCase{"movec_from_park", "MOVE_C", kParkPose, kPose1m10, false},
                      TurnCase{"movec_20_degrees", "MOVE_C", kPose1m60, kPose2m10, false},
                      TurnCase{"movec_150_degrees", "MOVE_C", kPose2m10, kPose3m10, true},
                      TurnCase{"align_150_degrees", "ALIGN", kPose2, kPose3, false},
                      TurnCase{"align_from_home", "ALIGN", kHomePose, kPose3, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControllerTest, ContactWaitsForTheArmToBeStill) {
    setUp();
    send("ALIGN", poseBytes(kPose1));
    tick(200ms);
    send("CONTACT", flagBytes(true));
    EXPECT_TRUE(reg() & bits::contactServoing);
    // This brings the motion to its full 1000 ms. The 300 ms for finding contact count from here
    // and not from the request made at 200 ms, as the next two ticks show.
    tick(800ms);
    EXPECT_EQ(texts(), Texts{"IMotionComplete"});
    tick(299ms);
    EXPECT_TRUE(texts().empty());
    tick(1ms);
    EXPECT_EQ(texts(), Texts{"IContactFound"});
    EXPECT_TRUE(reg() & bits::coilContact);
}

TEST_F(ControllerTest, RapidTogglingDuringAMotion) {
    setUp();
    alignTo(kPose1);
    send("CONTACT", flagBytes(true));
    tick(300ms);
    send("CONTACT", flagBytes(false));
    tick(300ms);
    EXPECT_EQ(texts(), (Texts{"IContactFound", "IContactLost"}));
    ASSERT_EQ(send("ALIGN", poseBytes(kPose2)), "");  // retracting, 38 away: allowed
    // Five rounds of 200 ms last exactly as long as the motion. Each half of 100 ms is shorter
    // than the 300 ms a contact takes and the 1000 ms a retraction takes.
    for (int i = 0; i < 5; ++i) {
        send("CONTACT", flagBytes(false));
        tick(100ms);
        send("CONTACT", flagBytes(true));
        tick(100ms);
    }
    // neither a finished retraction nor a contact while moving
    EXPECT_EQ(texts(), Texts{"IMotionComplete"});
    // The last toggle asked for contact, and the arm has just come to rest, so contact follows 300
    // ms later without a new request.
    tick(300ms);
    EXPECT_EQ(texts(), Texts{"IContactFound"});
}

TEST_F(ControllerTest, StopWhileServoingRetracts) {
    setUp();
    send("CONTACT", flagBytes(true));
    send("STOP");  // approaching: a retraction, but no contact was lost
    tick(999ms);
    EXPECT_TRUE(texts().empty());
    tick(1ms);
    EXPECT_EQ(texts(), Texts{"ICoilRetracted"});
    send("CONTACT", flagBytes(true));
    tick(300ms);
    send("STOP");
    // IContactLost appears without any tick after STOP, so losing contact is immediate, while
    // ICoilRetracted follows only after the full 1000 ms.
    EXPECT_EQ(texts(), (Texts{"IContactFound", "IContactLost"}));
    EXPECT_FALSE(reg() & (bits::contactServoing | bits::coilContact));
    tick(1000ms);
    EXPECT_EQ(texts(), Texts{"ICoilRetracted"});
}

TEST_F(ControllerTest, WatchdogExpiresOnePeriodAfterTheLastOwnerRequest) {
    setUp();
    // The last request in setUp() was made 500 ms before its end, so this tick brings the pause to
    // 1900 ms, just under the 2000 ms period.
    tick(1400ms);
    send("GET", pb::encodeToBytes(pb::Text16{"ROBOTREGS"}));  // feeds
    tick(1400ms);
    send("GET", pb::encodeToBytes(pb::Text16{"ROBOTREGS"}), 2);  // another connection: does not feed
    // Counted from the owner's GET, 1400 + 599 = 1999 ms have passed, and the next millisecond
    // completes the period. Had the other connection fed the watchdog, nothing would fire then.
    tick(599ms);
    EXPECT_TRUE(texts().empty());
    tick(1ms);
    EXPECT_EQ(texts(), Texts{"EWatchdogTriggered"});
    EXPECT_FALSE(reg() & bits::lockedStatus);
    // Expiry ends the lock but leaves the drive powered and the homing valid.
    EXPECT_EQ(reg() & (bits::powerStatus | bits::homingStatus), bits::powerStatus | bits::homingStatus);
    EXPECT_EQ(model.nextDeadline(), std::nullopt);  // nothing left to run
}

TEST_F(ControllerTest, HomingRefusalsAndCancellation) {
    send("STARTSESSION", pb::encodeToBytes(pb::Text16{"t"}));
    EXPECT_EQ(send("CAL", flagBytes(true)), "EIncompatibleState");
    send("POWER", flagBytes(true));
    EXPECT_EQ(send("CAL", flagBytes(true)), "EIncompatibleState");  // only powering yet
    tick(300ms);
    send("CAL", flagBytes(true));
    tick(100ms);
    send("STOP");
    // Stopping in the middle of homing reports IMotionComplete at once and leaves neither homing
    // bit set, so homing has to be started again.
    EXPECT_EQ(texts(), (Texts{"IDrivePowerOn", "IMotionComplete"}));
    EXPECT_FALSE(reg() & (bits::homingStatus | bits::homingRunning));
    send("CAL", flagBytes(true));
    tick(500ms);
    // Switching homing off clears its status immediately; no tick is needed before the check.
    send("CAL", flagBytes(false));
    EXPECT_FALSE(reg() & bits::homingStatus);
}

}  // namespace
