#ifndef QUORVANE_ROOM_H
#define QUORVANE_ROOM_H
class quorvane_room {
public:
    virtual ~quorvane_room() = default;
};
#endif
