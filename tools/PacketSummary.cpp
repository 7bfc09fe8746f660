/*
 * Summarises a stream of audio packets. feed passes raw bytes to a PacketReader and folds each
 * whole packet into counts, first-seen lists of magic, rate and channel count, and per-channel
 * peak, sum of squares and a ring of recent samples. finish must run before print: it marks a
 * leftover partial packet as truncated and estimates each channel's dominant frequency from its
 * ring. The status keeps the first problem found and stays "ok" otherwise.
 */
#include "tools/PacketSummary.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace tiralo {

namespace {

// In-place radix-2 FFT: a bit-reversal reorder, then butterfly passes of growing length with
// twiddle exp(-2πik/len). The size must be a power of two for the reordering to pair indices
// correctly.
void fft(std::vector<std::complex<double>>& a) {
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const double ang = -2.0 * std::numbers::pi / double(len);
    const std::complex<double> wl(std::cos(ang), std::sin(ang));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> w(1);
      for (size_t k = 0; k < len / 2; ++k) {
        const auto u = a[i + k];
        const auto v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= wl;
      }
    }
  }
}

// Keeps first-seen order, which print relies on, and ignores repeats.
void add_distinct(std::vector<uint32_t>& list, uint32_t v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

// Writes the most significant byte first, so the four characters read in their order in memory on
// a big-endian layout.
std::string magic_text(uint32_t magic) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(char((magic >> shift) & 0xFF));
  return s;
}

const char* decode_text(PacketDecode d) {
  switch (d) {
    case PacketDecode::BadMagic:
      return "bad-magic";
    case PacketDecode::BadVersion:
      return "bad-version";
    case PacketDecode::BadHeaderLength:
      return "bad-header-length";
    case PacketDecode::BadCounts:
      return "bad-counts";
    case PacketDecode::Ok:
      break;
  }
  return "ok";
}

}  // namespace

// Returns 0 for a null buffer, fewer than 64 samples, a rate that is not positive (NaN included),
// or silence. Otherwise it zero-pads to the next power of two, e.g. 100 samples become 128 bins
// spaced sampleRate/128 apart.
double tiralo_dominant_frequency(const float* samples, size_t count, double sampleRate) {
  if (!samples || count < 64 || !(sampleRate > 0)) return 0;
  double energy = 0;
  for (size_t i = 0; i < count; ++i) energy += double(samples[i]) * samples[i];
  if (energy / double(count) < 1e-12) return 0;  // below -120 dBFS: silence

  size_t n = 1;
  while (n < count) n <<= 1;
  std::vector<std::complex<double>> a(n);
  for (size_t i = 0; i < count; ++i) {
    // The Hann window spans only the real samples; the padding stays zero. count - 1 cannot be
    // zero because count is at least 64.
    const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(count - 1));
    a[i] = samples[i] * w;
  }
  fft(a);
  // Skip the DC bin and its window skirt; search up to Nyquist.
  size_t best = 0;
  double bestMag = 0;
  // Bins 0 and 1 are skipped. Since k stays below n/2, best + 1 is always a valid index.
  for (size_t k = 2; k < n / 2; ++k) {
    const double m = std::abs(a[k]);
    if (m > bestMag) {
      bestMag = m;
      best = k;
    }
  }
  if (best == 0) return 0;
  // Gaussian interpolation: exact for the peak of a Gaussian-like (Hann) main lobe.
  double offset = 0;
  const double l = std::abs(a[best - 1]), c = bestMag, r = std::abs(a[best + 1]);
  if (l > 0 && r > 0) {
    const double ll = std::log(l), lc = std::log(c), lr = std::log(r);
    const double den = ll - 2 * lc + lr;
    // den is negative only when the centre bin is a true peak in log magnitude; otherwise the bin
    // centre is kept.
    if (den < 0) offset = 0.5 * (ll - lr) / den;
  }
  // E.g. best 10, offset 0.2, rate 48000, n 1024 gives 10.2 * 48000 / 1024 = 478.125 Hz.
  return (double(best) + offset) * sampleRate / double(n);
}

void PacketSummary::feed(const uint8_t* data, size_t n) {
  bytes_ += n;
  reader_.feed(data, n);
  while (reader_.next(packet_)) add(packet_);
  // Only the first error is recorded; a later truncation never overwrites it.
  if (reader_.corrupt() && status_ == "ok")
    status_ = std::string("corrupt ") + decode_text(reader_.error());
}

void PacketSummary::add(const PacketReader::Packet& p) {
  ++packets_;
  frames_ += p.header.frames;
  add_distinct(magics_, p.header.magic);
  add_distinct(rates_, p.header.sampleRate);
  add_distinct(channelCounts_, p.header.channels);
  const uint32_t ch = p.header.channels;
  // Channels grow to the widest packet seen. Samples are interleaved: frame f of channel c sits at
  // f * ch + c.
  if (channels_.size() < ch) channels_.resize(ch);
  for (uint32_t c = 0; c < ch; ++c) {
    Channel& s = channels_[c];
    if (s.recent.empty()) s.recent.resize(kWindow);
    for (uint32_t f = 0; f < p.header.frames; ++f) {
      const float v = p.samples[size_t(f) * ch + c];
      s.peak = std::max(s.peak, std::fabs(v));
      s.sumSquares += double(v) * v;
      s.recent[s.next] = v;
      s.next = (s.next + 1) % kWindow;
      ++s.samples;
    }
  }
}

void PacketSummary::finish() {
  if (status_ == "ok" && reader_.pending_bytes() > 0)
    status_ = "truncated " + std::to_string(reader_.pending_bytes());
  // Frequencies use the first rate seen, even when packets carried several.
  const double rate = rates_.empty() ? 0 : rates_.front();
  for (Channel& s : channels_) {
    const size_t have = size_t(std::min<uint64_t>(s.samples, kWindow));
    std::vector<float> window(have);
    // Oldest first: the ring's write position is the oldest sample once it has wrapped.
    const size_t start = s.samples > kWindow ? s.next : 0;
    for (size_t i = 0; i < have; ++i) window[i] = s.recent[(start + i) % kWindow];
    s.frequency = tiralo_dominant_frequency(window.data(), window.size(), rate);
  }
}

void PacketSummary::print(FILE* out) const {
  auto list = [&](const char* key, const std::vector<uint32_t>& values, bool fourcc) {
    std::fprintf(out, "%s", key);
    if (values.empty()) std::fprintf(out, " none");
    for (uint32_t v : values) {
      if (fourcc)
        std::fprintf(out, " %s", magic_text(v).c_str());
      else
        std::fprintf(out, " %u", v);
    }
    std::fprintf(out, "\n");
  };
  std::fprintf(out, "packets %llu\n", (unsigned long long)packets_);
  list("magic", magics_, true);
  list("rate", rates_, false);
  list("channels", channelCounts_, false);
  std::fprintf(out, "frames %llu\n", (unsigned long long)frames_);
  const double rate = rates_.empty() ? 0 : rates_.front();
  // Duration also uses only the first rate; with no packets it prints 0.000.
  std::fprintf(out, "seconds %.3f\n", rate > 0 ? double(frames_) / rate : 0.0);
  for (size_t c = 0; c < channels_.size(); ++c) {
    const Channel& s = channels_[c];
    const double rms = s.samples ? std::sqrt(s.sumSquares / double(s.samples)) : 0.0;
    std::fprintf(out, "ch %zu peak %.4f", c, double(s.peak));
    if (s.peak > 0)
      std::fprintf(out, " dbfs %.2f", 20.0 * std::log10(double(s.peak)));
    else
      std::fprintf(out, " dbfs -inf");
    std::fprintf(out, " rms %.4f", rms);
    if (s.frequency > 0)
      std::fprintf(out, " hz %.1f\n", s.frequency);
    else
      std::fprintf(out, " hz none\n");
  }
  std::fprintf(out, "status %s\n", status_.c_str());
}

}  // namespace tiralo
