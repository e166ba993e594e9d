#include "linerec/answers.h"

#include <memory>

#include "frame/frame_codec.h"

namespace linerec {

std::string RequestKey::text() const {
    std::string s = frame::to_hex(&cid1, 1, true) + "/" + frame::to_hex(&cid2, 1, true);
    if (!info.empty()) s += " INFO " + frame::to_hex(info.data(), info.size(), true);
    return s;
}

bool request_key(const char* chars, std::size_t count, RequestKey& out) {
    if (count > 0 && chars[count - 1] == '\r') --count;
    frame::Frame f;
    if (!frame::decode(chars, count, f)) return false;
    out.cid1 = f.cid1;
    out.cid2 = f.cid2;
    out.info = std::move(f.info);
    return true;
}

AnswerBook::AnswerBook(const Recording& recording) {
    // The requests are found in the bytes written, whichever way the writes cut
    // them; what came back belongs to the last request written before it.
    auto assembler = std::make_unique<frame::Assembler>();
    Answer* current = nullptr;
    double writtenAt = 0;
    for (const Chunk& c : recording.chunks) {
        if (c.direction == Direction::FromUnit) {
            if (!current) {
                before_ += c.bytes.size();
                continue;
            }
            current->parts.push_back(AnswerPart{c.seconds - writtenAt, c.bytes});
            continue;
        }
        for (std::uint8_t b : c.bytes) {
            if (assembler->feed(b) != frame::Assembler::Event::Frame) continue;
            RequestKey key;
            if (!request_key(assembler->chars(), assembler->size(), key)) continue;
            Queue& q = queues_[key];
            q.answers.push_back(Answer{{}, c.line, c.seconds});
            current = &q.answers.back();
            writtenAt = c.seconds;
            ++total_;
        }
    }
}

AnswerBook::Lookup AnswerBook::next(const RequestKey& key) {
    Lookup r;
    const auto it = queues_.find(key);
    if (it == queues_.end()) {
        Queue& q = queues_[key];  // remembers that the miss was told
        q.missTold = true;
        r.firstMiss = true;
        return r;
    }
    Queue& q = it->second;
    r.recorded = q.answers.size();
    if (q.next < q.answers.size()) {
        r.answer = &q.answers[q.next++];
        ++used_;
        return r;
    }
    r.firstMiss = !q.missTold;
    q.missTold = true;
    return r;
}

}  // namespace linerec
