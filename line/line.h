// What the poll loop needs of a line to the plant's monitoring unit: a serial
// port, a terminal server's TCP port, a recording in front of either or played in
// place of one, or a scripted line in tests.
#pragma once

#include <cstddef>
#include <string>

class Line {
public:
    enum class Read { Data, Timeout, Lost, Interrupted };

    virtual ~Line() = default;
    virtual const std::string& path() const = 0;
    virtual bool isOpen() const = 0;
    // Opens (or reopens) the line; false with the reason in `error`.
    virtual bool open(std::string& error) = 0;
    virtual void close() = 0;
    // Drops whatever arrived and was not read yet (a late answer to an earlier round).
    virtual void discardInput() = 0;
    // Writes every byte; false with the reason when the line failed (it is then closed).
    virtual bool write(const unsigned char* bytes, std::size_t length, std::string& error) = 0;
    // Waits up to `timeoutMs` for bytes. Data: `got` bytes are in `buffer`. Lost: the
    // line failed and was closed (reason in `error`). Interrupted: the stop signal's
    // descriptor became readable or a signal arrived.
    virtual Read read(unsigned char* buffer, std::size_t capacity, std::size_t& got, int timeoutMs,
                      std::string& error) = 0;
    // True for a line that has nothing more to give (a recording played to its
    // end): no further round is started on it.
    virtual bool finished() const { return false; }
};
