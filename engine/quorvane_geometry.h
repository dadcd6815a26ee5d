// Direction of a vector in the engine's frame: y vertical, +z straight ahead,
// azimuth positive toward +x. Shared by the seat headings of room layouts and
// by the direction at which a listener hears a talker.
#ifndef QUORVANE_GEOMETRY_H
#define QUORVANE_GEOMETRY_H

struct quorvane_direction {
    float azimuth;    // degrees, -180..180; 0 when the horizontal distance is 0
    float elevation;  // degrees, -90..90, against the true horizontal distance
    double horizontal;  // sqrt(dx^2 + dz^2)
};

// Azimuth and elevation (degrees, not truncated) of (dx, dy, dz). The
// elevation is atan2(dy, horizontal distance), so moving sideways changes it
// only as far as the horizontal distance changes.
quorvane_direction quorvane_direction_of(double dx, double dy, double dz);

// Truncates toward zero and clamps to the int range (distances of far-apart
// positions exceed it).
int quorvane_clamp_to_int(double value);

#endif  // QUORVANE_GEOMETRY_H
