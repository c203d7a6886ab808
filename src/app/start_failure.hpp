// A start that fails: the reason in words for the window, beside the line in the log.
#pragma once

#include <exception>
#include <filesystem>
#include <string>

typedef struct _GtkWidget GtkWidget;

namespace spindlecrest {

// Where the start stopped: taking the data folder, or opening the library in it.
enum class StartStep { DataFolder, Library };

struct StartFailure {
  std::string reason;  // what failed
  std::string file;    // the file or folder it concerns
  std::string advice;  // what to do
};

// `error` is what the step threw; `data_folder` is where the library file lives.
StartFailure describe_start_failure(const std::exception_ptr& error, StartStep step,
                                    const std::filesystem::path& data_folder);

// A modal dialog that says it; GTK initialised. The caller runs or destroys it.
GtkWidget* start_failure_dialog(const StartFailure& failure);

// Shows the dialog and returns once the user closes it, or SIGINT or SIGTERM arrives.
void show_start_failure(const StartFailure& failure);

}  // namespace spindlecrest
