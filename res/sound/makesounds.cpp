// Writes the client's notification sounds as short WAV files (16-bit PCM, mono, 44100 Hz):
//   makesounds FOLDER   writes FOLDER/message.wav, FOLDER/nudge.wav and FOLDER/join.wav
// The tones are made here, so the sounds are the project's own and every build has them. The
// output is the same on every run: it depends on nothing but this file.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 44100;
constexpr double kPi = 3.14159265358979323846;

struct Note {
    double frequency;  // Hz
    double start;      // s
    double length;     // s
    double level;      // 0..1 of full scale
};

// A sine with its first overtone, shaped by a short attack and a falling tail, so that no note
// starts or ends with a click.
std::vector<double> render(const std::vector<Note>& notes, double length) {
    std::vector<double> out(static_cast<size_t>(length * kRate), 0.0);
    for (const Note& n : notes) {
        const size_t first = static_cast<size_t>(n.start * kRate);
        const size_t count = static_cast<size_t>(n.length * kRate);
        for (size_t i = 0; i < count && first + i < out.size(); ++i) {
            const double t = static_cast<double>(i) / kRate;
            const double attack = std::min(1.0, t / 0.005);
            const double release = std::min(1.0, (n.length - t) / 0.03);
            const double decay = std::exp(-3.0 * t / n.length);
            const double wave = std::sin(2 * kPi * n.frequency * t) + 0.25 * std::sin(4 * kPi * n.frequency * t);
            out[first + i] += n.level * attack * release * decay * wave / 1.25;
        }
    }
    return out;
}

void put16(std::ofstream& out, uint16_t v) {
    const char b[2] = {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
    out.write(b, 2);
}

void put32(std::ofstream& out, uint32_t v) {
    put16(out, static_cast<uint16_t>(v & 0xffff));
    put16(out, static_cast<uint16_t>(v >> 16));
}

bool writeWav(const std::string& path, const std::vector<double>& samples) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const uint32_t dataBytes = static_cast<uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    put32(out, 36 + dataBytes);
    out.write("WAVEfmt ", 8);
    put32(out, 16);          // format chunk size
    put16(out, 1);           // PCM
    put16(out, 1);           // mono
    put32(out, kRate);
    put32(out, kRate * 2);   // bytes per second
    put16(out, 2);           // bytes per frame
    put16(out, 16);          // bits per sample
    out.write("data", 4);
    put32(out, dataBytes);
    for (double s : samples) {
        const double clipped = std::max(-1.0, std::min(1.0, s));
        put16(out, static_cast<uint16_t>(static_cast<int16_t>(std::lround(clipped * 32767))));
    }
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: makesounds FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    struct Sound {
        const char* file;
        std::vector<Note> notes;
        double length;
    };
    const Sound sounds[] = {
        // A new message: two quick rising notes.
        {"message.wav", {{880.0, 0.0, 0.12, 0.5}, {1318.5, 0.11, 0.2, 0.5}}, 0.32},
        // A nudge: three low knocks.
        {"nudge.wav", {{196.0, 0.0, 0.09, 0.6}, {196.0, 0.12, 0.09, 0.6}, {196.0, 0.24, 0.09, 0.6}}, 0.34},
        // Someone joins: a rising chord, note after note.
        {"join.wav", {{523.3, 0.0, 0.5, 0.35}, {659.3, 0.1, 0.4, 0.35}, {784.0, 0.2, 0.3, 0.35}}, 0.52},
    };
    for (const Sound& s : sounds) {
        const std::string path = folder + "/" + s.file;
        if (!writeWav(path, render(s.notes, s.length))) {
            std::fprintf(stderr, "makesounds: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
