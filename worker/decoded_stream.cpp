#include "decoded_stream.h"

#include "failure.h"

bool DecodedStream::open(SourceReader& reader, StreamFormat format)
{
    close();
    source = &reader;
    codec = make_stream_codec(format);
    return codec != nullptr || failed(ERROR_NOT_ENOUGH_MEMORY);
}

void DecodedStream::close()
{
    delete codec;
    codec = nullptr;
    source = nullptr;
    first = true;
    in_member = false;
    ended = false;
}

bool DecodedStream::skip_zeros(ULONGLONG& count)
{
    count = 0;
    for (;;) {
        if (!source->fill(SourceReader::CHUNK_SIZE)) {
            return false;
        }
        DWORD const available = source->available();
        unsigned char const* const data = source->data();
        DWORD zeros = 0;
        while (zeros < available && data[zeros] == 0) {
            ++zeros;
        }
        source->consume(zeros);
        count += zeros;
        if (zeros < available || available == 0) {
            return true;
        }
    }
}

// What follows a member: the end, zeros to the end, or another member,
// after padding where the format has it.
bool DecodedStream::start_member()
{
    if (!source->fill(codec->signature_size())) {
        return false;
    }
    if (!first && source->available() == 0) {
        ended = true;
        return true;
    }
    // A member starts with its signature, never with a zero.
    if (!first && source->data()[0] == 0) {
        ULONGLONG zeros = 0;
        if (!skip_zeros(zeros)) {
            return false;
        }
        if (source->available() == 0) {
            ended = true;
            return true;
        }
        DWORD const unit = codec->padding_unit();
        if (!source->fill(codec->signature_size())) {
            return false;
        }
        // Anything after zeros but the padding of a format that has it is trailing data.
        if (unit == 0 || zeros % unit != 0) {
            return failed(EXEXTRA_ERROR_DAMAGED);
        }
    }
    // The first member was recognised by its signature already.
    if (!first && !codec->starts_member(source->data(), source->available())) {
        return failed(EXEXTRA_ERROR_DAMAGED);
    }
    first = false;
    in_member = codec->begin_member();
    // Only a library that cannot have its memory fails to begin.
    return in_member || failed(ERROR_NOT_ENOUGH_MEMORY);
}

bool DecodedStream::read(unsigned char* buffer, DWORD size, DWORD& produced)
{
    produced = 0;
    while (produced == 0 && !ended && size > 0) {
        if (!in_member) {
            if (!start_member()) {
                return false;
            }
            continue;
        }
        if (!source->fill(1)) {
            return false;
        }
        DWORD const offered = source->available();
        if (offered == 0) {
            // The file ends inside a member.
            return failed(EXEXTRA_ERROR_DAMAGED);
        }
        unsigned char const* input = source->data();
        DWORD input_size = offered;
        unsigned char* output = buffer;
        DWORD output_size = size;
        CodecStatus const status = codec->decode(input, input_size, output, output_size);
        source->consume(offered - input_size);
        produced = size - output_size;
        if (status == CODEC_FAILED) {
            return failed(codec->failure());
        }
        if (status == CODEC_MEMBER_END) {
            in_member = false;
        } else if (input_size == offered && produced == 0) {
            // Stuck with what is buffered: more must come, or the member is cut.
            if (!source->fill(offered + 1)) {
                return false;
            }
            if (source->available() == offered) {
                return failed(EXEXTRA_ERROR_DAMAGED);
            }
        }
    }
    return true;
}
