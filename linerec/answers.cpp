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
    if (recording.chunksInFile) {
        // One pass to count the requests of every kind, then a reader that finds
        // the answers as they are asked for. The file was checked whole before:
        // one that cannot be read again ends where it fails.
        inFile_ = true;
        scan_ = std::make_unique<ChunkReader>();
        fetch_ = std::make_unique<ChunkReader>();
        assembler_ = std::make_unique<frame::Assembler>();
        Recording header;
        std::string error;
        ChunkReader count;
        frame::Assembler counting;
        bool any = false;
        if (count.open(recording.path, header, error)) {
            Chunk c;
            while (count.next(c, error) == ChunkReader::Next::Chunk) {
                if (c.direction == Direction::FromUnit) {
                    if (!any) before_ += c.bytes.size();
                    continue;
                }
                for (std::uint8_t b : c.bytes) {
                    if (counting.feed(b) != frame::Assembler::Event::Frame) continue;
                    RequestKey key;
                    if (!request_key(counting.chars(), counting.size(), key)) continue;
                    ++queues_[key].recorded;
                    ++total_;
                    any = true;
                }
            }
        }
        if (!scan_->open(recording.path, header, error) || !fetch_->open(recording.path, header, error))
            scanEnded_ = true;
        return;
    }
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

void AnswerBook::finishOpen(std::uint64_t end) {
    if (!open_) return;
    openPlace_.end = end;
    queues_[openKey_].found.push_back(openPlace_);
    open_ = false;
}

bool AnswerBook::scanOne() {
    if (scanEnded_) return false;
    Chunk c;
    std::string error;
    for (;;) {
        if (scan_->next(c, error) != ChunkReader::Next::Chunk) {
            scanEnded_ = true;
            const bool was = open_;
            finishOpen(scan_->position());
            return was;
        }
        if (c.direction == Direction::FromUnit) continue;
        bool finished = false;
        for (std::uint8_t b : c.bytes) {
            if (assembler_->feed(b) != frame::Assembler::Event::Frame) continue;
            RequestKey key;
            if (!request_key(assembler_->chars(), assembler_->size(), key)) continue;
            // The answer before ends where this request's line begins; this
            // one's lines begin after it.
            finished = finished || open_;
            finishOpen(scan_->chunkStart());
            open_ = true;
            openKey_ = std::move(key);
            openPlace_ = Place{c.line, c.seconds, scan_->position(), 0, c.line + 1};
        }
        if (finished) return true;
    }
}

AnswerBook::Lookup AnswerBook::fromFile(Queue& q) {
    Lookup r;
    r.recorded = q.recorded;
    if (q.next < q.recorded) {
        while (q.found.empty() && scanOne()) {}
    }
    if (q.next >= q.recorded || q.found.empty()) {
        r.firstMiss = !q.missTold;
        q.missTold = true;
        return r;
    }
    const Place p = q.found.front();
    q.found.pop_front();
    ++q.next;
    ++used_;
    current_ = Answer{{}, p.line, p.at};
    if (p.begin < p.end && fetch_->seek(p.begin, p.beginLine)) {
        Chunk c;
        std::string error;
        while (fetch_->next(c, error) == ChunkReader::Next::Chunk && fetch_->chunkStart() < p.end)
            if (c.direction == Direction::FromUnit)
                current_.parts.push_back(AnswerPart{c.seconds - p.at, std::move(c.bytes)});
    }
    r.answer = &current_;
    return r;
}

AnswerBook::Lookup AnswerBook::next(const RequestKey& key) {
    if (inFile_) {
        const auto it = queues_.find(key);
        if (it == queues_.end()) {
            Queue& q = queues_[key];
            q.missTold = true;
            Lookup r;
            r.firstMiss = true;
            return r;
        }
        return fromFile(it->second);
    }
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
