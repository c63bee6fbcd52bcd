/*
 * Does the vector and quaternion arithmetic behind the arm's poses: measuring distances and turns,
 * blending two poses, and deriving six angles from one. The functions keep no state. Turn
 * measurement, blending and the angles normalize each orientation first, so input slightly off
 * unit length is fine, but an all-zero quaternion would divide by zero.
 */
#include "simulator/Geometry.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tavik::sim {

namespace {
constexpr double kDeg = 180.0 / std::numbers::pi;
}

double norm(const Vec3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

double distance(const Vec3& a, const Vec3& b) {
    return norm({a[0] - b[0], a[1] - b[1], a[2] - b[2]});
}

double quatNorm(const Quat& q) {
    return std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
}

Quat normalized(const Quat& q) {
    const double n = quatNorm(q);
    return {q[0] / n, q[1] / n, q[2] / n, q[3] / n};
}

static double dot(const Quat& a, const Quat& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
}

double rotationAngleDeg(const Quat& a, const Quat& b) {
    // The absolute value makes both signs of a quaternion count as one rotation, and the clamp
    // keeps rounding just above 1 from turning acos into NaN. A 90 degree turn has a dot product
    // of 0.7071, whose acos is 45 degrees, doubled to 90.
    const double d = std::clamp(std::fabs(dot(normalized(a), normalized(b))), 0.0, 1.0);
    return 2.0 * std::acos(d) * kDeg;
}

Pose interpolate(const Pose& from, const Pose& to, double s) {
    s = std::clamp(s, 0.0, 1.0);
    Pose out;
    for (int i = 0; i < 3; ++i) out.position[i] = from.position[i] + (to.position[i] - from.position[i]) * s;

    Quat a = normalized(from.orientation);
    Quat b = normalized(to.orientation);
    double d = dot(a, b);
    if (d < 0.0) {  // take the shorter arc
        for (auto& c : b) c = -c;
        d = -d;
    }
    Quat q;
    // For nearly equal orientations sin(theta) approaches 0 and the slerp weights would divide by
    // it, so a straight blend is used; the normalization below restores unit length.
    if (d > 0.9995) {
        for (int i = 0; i < 4; ++i) q[i] = a[i] + (b[i] - a[i]) * s;
    } else {
        const double theta = std::acos(d);
        const double wa = std::sin((1.0 - s) * theta) / std::sin(theta);
        const double wb = std::sin(s * theta) / std::sin(theta);
        for (int i = 0; i < 4; ++i) q[i] = wa * a[i] + wb * b[i];
    }
    out.orientation = normalized(q);
    return out;
}

std::array<double, 6> jointsOf(const Pose& pose, double reach) {
    const auto& p = pose.position;
    const auto [w, x, y, z] = normalized(pose.orientation);
    const double yaw = std::atan2(2.0 * (w * z + x * y), 1.0 - 2.0 * (y * y + z * z));
    const double pitch = std::asin(std::clamp(2.0 * (w * y - z * x), -1.0, 1.0));
    const double roll = std::atan2(2.0 * (w * x + y * z), 1.0 - 2.0 * (x * x + y * y));
    // The third value scales distance to 90 at full reach: with reach 1030, a point 515 away gives
    // 45.
    return {std::atan2(p[1], p[0]) * kDeg,
            std::atan2(p[2], std::hypot(p[0], p[1])) * kDeg,
            90.0 * norm(p) / reach,
            yaw * kDeg,
            pitch * kDeg,
            roll * kDeg};
}

}  // namespace tavik::sim
