#pragma once
// Poses and the made-up kinematics of the simulated arm.

#include <array>

namespace tavik::sim {

using Vec3 = std::array<double, 3>;
using Quat = std::array<double, 4>;  // w, x, y, z

struct Pose {
    Vec3 position{};
    Quat orientation{1.0, 0.0, 0.0, 0.0};
};

double norm(const Vec3& v);
double distance(const Vec3& a, const Vec3& b);
double quatNorm(const Quat& q);
Quat normalized(const Quat& q);

// Rotation angle in degrees between two unit quaternions; q and -q are the same rotation.
double rotationAngleDeg(const Quat& a, const Quat& b);

// Linear interpolation of positions and shorter-arc slerp of orientations, s in [0, 1].
Pose interpolate(const Pose& from, const Pose& to, double s);

// Joint angles in degrees: base yaw, elevation, extension, then the Z-Y-X Euler angles of the coil.
std::array<double, 6> jointsOf(const Pose& pose, double reach);

}  // namespace tavik::sim
