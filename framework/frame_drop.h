// Why received bytes are dropped instead of taken as a response frame: one set
// for the frame codec, the engine's counters and what zemp-host reports.
#pragma once

enum class FrameDrop : int {
    BadHex = 0,         // a character that is not a hex digit
    BadLength,          // the frame's size disagrees with LENID (or is below the shortest frame)
    BadChecksum,        // CHKSUM wrong
    Cut,                // a new '~' arrived before the frame's carriage return
    Overrun,            // longer than the longest legal frame
    WrongAddress,       // ADR differs from the unit's address
    Unsolicited,        // a good frame while no request was outstanding
    BadLengthChecksum,  // LCHKSUM does not match LENID
    OddLength,          // LENID is odd: INFO would end in half a byte
    Echo,               // the request just written, heard back (an RS-485 adapter hearing itself)
    Count
};

// The reason as zemp-host's traces and "error" events name it ("bad checksum",
// "cut frame", ...); "dropped" for a value outside the set.
const char* frame_drop_name(FrameDrop why);
