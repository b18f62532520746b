// Helpers shared by the tests: running the program, scratch folders and
// capturing library messages.
#ifndef ZUV_TESTUTIL_H
#define ZUV_TESTUTIL_H

#include <string>
#include <vector>

#include "zuv.h"

namespace zt {

struct run_result {
    int status;       // exit status, or 128 + signal number
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs build/<program> (zuv, play, rec, zuvi) with the arguments, no shell involved,
// optionally in another working folder.
run_result run(const std::string& program, const std::vector<std::string>& args,
               const std::string& stdin_data = "", const std::string& cwd = "");

// A fresh folder removed with everything in it when the object goes.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

bool file_exists(const std::string& path);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);

// Collects every message the library emits while it lives, as
// "<level> <subsystem base name>: <text>" lines; restores the handler after.
class message_capture {
public:
    explicit message_capture(unsigned verbosity = 6);
    ~message_capture();
    message_capture(const message_capture&) = delete;
    message_capture& operator=(const message_capture&) = delete;
    const std::vector<std::string>& lines() const;
    bool contains(const std::string& fragment) const;
    void clear();

private:
    zuv_output_message_handler_t saved_handler_;
    unsigned saved_verbosity_;
};

}  // namespace zt

#endif
