// GLib's log (GLib, GTK, WebKit's own lines in this process) into the program's log: WebKit's
// domains under "webkit", every other under "gtk".
#pragma once

namespace spindlecrest {

// Sets GLib's log writer; once per process, before GTK starts.
void route_glib_log();

}  // namespace spindlecrest
