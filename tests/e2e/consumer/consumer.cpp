// A host built against the installed module: links, creates, opens, closes.
#include <h265dec/vcodec.h>

#include <cstdio>

int main() {
    VCodec* codec = nullptr;
    if (create(&codec) == nullptr || codec == nullptr) return 1;
    int32_t id = 0;
    codec->GetCodecId(&id);
    OpenSettings settings = {};
    int opened = codec->Open(settings);
    int closed = codec->Close();
    release(codec);
    std::printf("codec id %d, open %d, close %d\n", id, opened, closed);
    return id == 12 && opened == 1 && closed == 1 ? 0 : 1;
}
