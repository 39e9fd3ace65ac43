#pragma once

namespace tarvendo {

// What the session is doing. One value at a time; RecordingSession moves between them
// (its enter() is the only place that does) and the front ends only show them.
//
//   Idle ──monitor──> Monitoring ──stop monitoring──> Idle
//   Idle/Monitoring ──plan with a start time──> Armed ──its time──> Recording/WaitingForSound
//   Idle/Monitoring ──start──> Recording (or WaitingForSound on a sound-started take)
//   WaitingForSound <──sound / hold of silence──> Recording
//   Recording/WaitingForSound <──pause / resume──> Paused
//   any take, Armed ──stop, limit, failure──> Monitoring when the user monitors, else Idle
enum class TakeState { Idle, Monitoring, Armed, WaitingForSound, Recording, Paused };

// A take is running: the file is open.
constexpr bool isTake(TakeState state)
{
    return state == TakeState::WaitingForSound || state == TakeState::Recording || state == TakeState::Paused;
}

// A take that writes nothing for now: its losses are not the take's.
constexpr bool isHeld(TakeState state)
{
    return state == TakeState::WaitingForSound || state == TakeState::Paused;
}

// Whether the session may go from one state to the other; false for a move the
// session must never make (a pause before the take, arming during one).
constexpr bool canMove(TakeState from, TakeState to)
{
    if (from == to || from == TakeState::Idle || from == TakeState::Monitoring)
        return true;
    if (from == TakeState::Armed)
        return to != TakeState::Paused;
    return to != TakeState::Armed;
}

} // namespace tarvendo
