// Commands that exist only in the test host and the window tests: echo, a failure with a given
// text, a channel stream and an event on demand. Never part of the program.
#pragma once

namespace spindlecrest {

class Dispatcher;

// test_echo {value} (main thread) → value
// test_fail {text} (task) → rejected with text
// test_stream {count, bytes?, chunk?, channel} (task): count JSON messages {"seq": i}, then `bytes`
//   raw bytes in chunks of `chunk` (byte i has the value i % 251), then the JSON message "done"; → count
// test_notify {data} (main thread) → null, after the change notifier ran with `data`
// test_emit {event, payload?} (main thread) → null, after emitting the app event
// test_apply_ops {ops: [WireOp], sourceNode} (task) → {applied, duplicates, pending, mergedTags,
//   rejected: [[opId, reason]], failed: [[recordId, message]], keyWorkspaces, keyError}; raises
//   "data-changed" when something was stored
// test_set_share_address {address: text or null} (main thread) → null; invites are then made with
//   that address (null: the running node's again)
// test_contact_peer {nodeId, addresses?} (task): stores the peer with those addresses, dials it,
//   both devices introduce themselves and remember each other → {trust, userId, deviceId,
//   displayName, appVersion, sharedTeams}; a failure answers its text
void register_test_commands(Dispatcher& dispatcher);

}  // namespace spindlecrest
