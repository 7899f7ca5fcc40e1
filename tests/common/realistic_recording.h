/// Recordings as a real readout writes them, made in memory with what is true
/// of them: per-channel pedestals, noise and cross-talk, and the effects that
/// trouble an estimator of the cross-talk (noise common to all channels, a
/// pedestal that drifts, an ADC that clips, a wait between trains that
/// varies, few trains), as well as faults of the readout (a value lost, lines
/// of a value less or more) and a layout whose line breaks no longer fall
/// between samples.
///
/// It is written from the description of the readout alone, independently of
/// the analysis and of tools/make_recording.cpp, so that the two generators
/// check each other: it takes no constant from the library.
///
/// A recording: `preamble` samples of noise; `gap` all-zero samples; a wait of
/// `first_wait` samples; then each train: 15 pulses, one every 14 samples (train
/// indices 0, 14, ..., 196), baseline everywhere else up to and including
/// index 218, where the train closes, then a wait of baseline samples before
/// the next train's pulse 0 (and after the last train). A pulse pulls the
/// pulsed parity's channels down by their depth and the other parity's
/// channels by their cross-talk times the mean depth of the pulsed channels.

#ifndef XTALK_TESTS_REALISTIC_RECORDING_H
#define XTALK_TESTS_REALISTIC_RECORDING_H

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace xtalk_test {

constexpr int rec_channels = 32;              ///< values per sample
constexpr int rec_half = rec_channels / 2;    ///< channels of one parity
constexpr int rec_pulses = 15;                ///< pulses per train
constexpr int rec_spacing = 14;               ///< samples from one pulse to the next
constexpr int rec_train_samples = 219;        ///< train indices 0 to 218, the last one closing the train
constexpr int rec_min_wait = 20;              ///< samples of baseline the readout leaves at least between trains

/// What the recording is made of. Every quantity is in ADC counts unless said
/// otherwise; the defaults give a clean recording of 40 trains.
struct RealisticOptions {
   std::uint64_t seed = 1; ///< the same options and seed give the same text
   int trains = 40;
   int pulsed = 0; ///< parity of the pulsed channels: 0 even, 1 odd

   /// Cross-talk of channel c of the other parity at pulse k, as a fraction of
   /// the mean amplitude of the pulsed channels at that pulse:
   /// cross_talk + d_c + cross_talk_slope * k, d_c drawn once per channel from
   /// a Gaussian of sd cross_talk_spread.
   double cross_talk = 0.02;
   double cross_talk_spread = 0;
   double cross_talk_slope = 0;

   /// Pulsed channel c is pulled down by depth (1 + e_c) (1 - droop k) (1 + j)
   /// at pulse k: e_c drawn once per channel (sd depth_spread), j for every
   /// pulse of every train (sd depth_jitter), shared by all channels.
   double depth = 478;
   double depth_spread = 0;
   double droop = 0.001;
   double depth_jitter = 0;

   /// Pedestals: the 32 given, or each drawn uniformly in [pedestal_low, pedestal_high].
   std::vector<double> pedestals;
   double pedestal_low = 480, pedestal_high = 495;

   /// Gaussian noise of each channel: the 32 sds given, or channel c's
   /// noise (1 + noise_spread u_c), u_c uniform in [-1, 1].
   std::vector<double> channel_noise;
   double noise = 2;
   double noise_spread = 0;
   /// An offset added to all 32 channels of a sample, Gaussian of this sd, new every sample.
   double common_mode = 0;
   /// The pedestals move linearly with the sample number, by `drift` from the
   /// first sample to the last; channel c by drift (1 + drift_channel_spread u_c),
   /// u_c uniform in [-1, 1].
   double drift = 0;
   double drift_channel_spread = 0;

   /// Values clamped to [clip_low, clip_high], as an ADC of that range gives them.
   bool clip = false;
   int clip_low = 0, clip_high = 511;

   int preamble = 100;   ///< noise samples before the gap
   int gap = 5;          ///< all-zero samples
   int first_wait = 40;  ///< baseline samples from the gap to the first train
   /// Baseline samples after each train's closing sample, drawn uniformly in
   /// [wait_min, wait_max]: the same for every train unless they differ.
   int wait_min = 37, wait_max = 37;

   /// When positive, one value is left out of sample drop_line (the sample on
   /// line drop_line, while samples are one to a line): channel drop_channel's,
   /// so that every later value moves up one channel.
   long long drop_line = 0;
   int drop_channel = 0;
   /// When positive, from line line_values_from on each sample is written
   /// with line_values values (31 or 33, say), one sample to a line as
   /// before: fewer leave out its last channels, more repeat its channel 31.
   long long line_values_from = 0;
   int line_values = 31;
   /// When positive, from line wrap_from_line on the values are written
   /// wrap_width to a line, so that line breaks no longer fall between samples
   /// (31 or 33, say); the values themselves stay as they are.
   long long wrap_from_line = 0;
   int wrap_width = 31;
};

/// What is true of a recording.
struct RealisticTruth {
   int pulsed = 0;
   int measured = 1;  ///< the parity not pulsed, whose cross-talk is given
   int trains = 0;    ///< trains written
   /// [k][i]: cross-talk of channel 2 i + measured at pulse k, as a fraction
   /// of the mean amplitude of the pulsed channels at that pulse.
   double cross_talk[rec_pulses][rec_half] = {};
   double channel[rec_half] = {}; ///< each channel's, averaged over the 15 pulses
   double overall = 0;            ///< averaged over the pulses and the 16 channels
   double pedestal[rec_channels] = {}; ///< at the first sample, before any drift
   double noise[rec_channels] = {};    ///< each channel's own noise, without the common mode
   /// Each train's pulse 0, counted from 1 as written: after a value lost, or
   /// lines of other lengths, the analysis counts its samples otherwise.
   std::vector<long long> first_samples;
   std::vector<long long> first_lines;   ///< the line of the text its first value is on, from 1
   long long samples = 0;                ///< samples generated
   long long lines = 0;                  ///< lines of the text
};

struct RealisticRecording {
   std::string text; ///< decimal values separated by one space, lines ended by '\n'
   RealisticTruth truth;
};

/// SplitMix64: small, fast, and good enough for noise; separate streams for
/// the channels' setup, the timing and the noise keep one from shifting the
/// others when an option changes.
class RecordingRandom {
public:
   /// The start is a hash of both, not a multiple of the step: neighbouring
   /// seeds would otherwise give the same sequence, shifted by one step.
   RecordingRandom(std::uint64_t seed, std::uint64_t stream) : state_(mix(mix(seed) + stream)) {}
   std::uint64_t next() { return mix(state_ += 0x9E3779B97F4A7C15ull); }
   /// Uniform in [0, 1).
   double uniform() { return static_cast<double>(next() >> 11) * 0x1p-53; }
   /// Uniform in [-1, 1).
   double symmetric() { return 2 * uniform() - 1; }
   /// Uniform integer in [low, high].
   int integer(int low, int high)
   {
      return low + static_cast<int>(next() % static_cast<std::uint64_t>(high - low + 1));
   }
   /// Standard Gaussian, by Marsaglia's polar method: two per logarithm and no trigonometry.
   double gaussian()
   {
      if (has_spare_) {
         has_spare_ = false;
         return spare_;
      }
      double u, v, s;
      do {
         u = symmetric();
         v = symmetric();
         s = u * u + v * v;
      } while (s >= 1 || s == 0);
      const double f = std::sqrt(-2 * std::log(s) / s);
      spare_ = v * f;
      has_spare_ = true;
      return u * f;
   }

private:
   static std::uint64_t mix(std::uint64_t z)
   {
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      return z ^ (z >> 31);
   }

   std::uint64_t state_;
   double spare_ = 0;
   bool has_spare_ = false;
};

/// Writes the values as text, one sample to a line until the wrap begins,
/// keeping count of the lines. It writes into room made a sample ahead, as a
/// character at a time through std::string costs more than the noise.
class RecordingWriter {
public:
   RecordingWriter(std::string &out, long long wrap_from_line, int wrap_width)
      : out_(out), wrap_from_(wrap_from_line), width_(wrap_width), wrapping_(wrap_from_line == 1)
   {
   }
   long long line() const { return line_; } ///< the line the next value goes on, from 1
   /// Makes room for a sample's values and line breaks.
   void begin_sample()
   {
      constexpr std::size_t room = 2 * rec_channels * 13;
      if (out_.size() < end_ + room)
         out_.resize(2 * out_.size() + room);
   }
   void value(int v)
   {
      char *p = &out_[end_];
      if (in_line_ > 0)
         *p++ = ' ';
      if (0 <= v && v < 1000) {
         if (v >= 100)
            *p++ = static_cast<char>('0' + v / 100);
         if (v >= 10)
            *p++ = static_cast<char>('0' + v / 10 % 10);
         *p++ = static_cast<char>('0' + v % 10);
      } else {
         p = std::to_chars(p, p + 12, v).ptr;
      }
      end_ = static_cast<std::size_t>(p - out_.data());
      if (++in_line_ == width_ && wrapping_)
         new_line();
   }
   void end_sample()
   {
      if (!wrapping_)
         new_line();
   }
   /// Ends the last line and the text; returns the number of lines.
   long long finish()
   {
      begin_sample();
      if (in_line_ > 0)
         new_line();
      out_.resize(end_);
      return line_ - 1;
   }

private:
   void new_line()
   {
      out_[end_++] = '\n';
      ++line_;
      in_line_ = 0;
      wrapping_ = wrapping_ || (wrap_from_ > 0 && line_ >= wrap_from_);
   }

   std::string &out_;
   std::size_t end_ = 0; ///< of the text written so far
   long long wrap_from_;
   int width_;
   bool wrapping_;
   long long line_ = 1;
   int in_line_ = 0;
};

/// Makes the recording the options describe, and its truth.
inline RealisticRecording make_realistic_recording(const RealisticOptions &o)
{
   if (o.trains < 0 || o.preamble < 0 || o.gap < 0 || o.first_wait < 0)
      throw std::invalid_argument("negative number of trains or samples");
   if (o.pulsed != 0 && o.pulsed != 1)
      throw std::invalid_argument("the pulsed parity is 0 (even) or 1 (odd)");
   if (o.wait_min < rec_min_wait || o.wait_max < o.wait_min)
      throw std::invalid_argument("the wait between trains needs rec_min_wait <= wait_min <= wait_max");
   if (!o.pedestals.empty() && o.pedestals.size() != rec_channels)
      throw std::invalid_argument("give all 32 pedestals or none");
   if (!o.channel_noise.empty() && o.channel_noise.size() != rec_channels)
      throw std::invalid_argument("give the noise of all 32 channels or none");
   if (o.line_values_from > 0 && (o.line_values < 1 || o.line_values > 2 * rec_channels))
      throw std::invalid_argument("a sample's line holds 1 to 64 values");
   if (o.drop_line > 0 && (o.drop_channel < 0 || o.drop_channel >= rec_channels))
      throw std::invalid_argument("the value to leave out is one of channels 0 to 31");
   if (o.wrap_width < 1)
      throw std::invalid_argument("a wrapped line holds at least one value");
   if (o.clip && o.clip_low > o.clip_high)
      throw std::invalid_argument("clip_low above clip_high");

   RealisticRecording rec;
   RealisticTruth &truth = rec.truth;
   truth.pulsed = o.pulsed;
   truth.measured = 1 - o.pulsed;
   truth.trains = o.trains;

   // The channels, once for the recording.
   RecordingRandom setup(o.seed, 1);
   double depth[rec_channels], xtalk_offset[rec_channels], drift[rec_channels];
   for (int c = 0; c < rec_channels; ++c) {
      truth.pedestal[c] = o.pedestals.empty() ? o.pedestal_low + (o.pedestal_high - o.pedestal_low) * setup.uniform()
                                              : o.pedestals[c];
      const double spread = setup.symmetric(); // drawn in any case, so that giving the noise changes nothing else
      truth.noise[c] = o.channel_noise.empty() ? o.noise * (1 + o.noise_spread * spread) : o.channel_noise[c];
      depth[c] = o.depth * (1 + o.depth_spread * setup.gaussian());
      xtalk_offset[c] = o.cross_talk_spread * setup.gaussian();
      drift[c] = o.drift * (1 + o.drift_channel_spread * setup.symmetric());
   }
   double mean_depth = 0;
   for (int i = 0; i < rec_half; ++i)
      mean_depth += depth[2 * i + o.pulsed] / rec_half;
   double xtalk[rec_pulses][rec_channels] = {};
   for (int k = 0; k < rec_pulses; ++k)
      for (int i = 0; i < rec_half; ++i) {
         const int c = 2 * i + truth.measured;
         xtalk[k][c] = o.cross_talk + xtalk_offset[c] + o.cross_talk_slope * k;
         truth.cross_talk[k][i] = xtalk[k][c];
         truth.channel[i] += xtalk[k][c] / rec_pulses;
      }
   for (int i = 0; i < rec_half; ++i)
      truth.overall += truth.channel[i] / rec_half;

   // The timing, all of it first: the drift needs the length of the recording.
   RecordingRandom timing(o.seed, 2);
   std::vector<int> waits(o.trains);
   for (int &w : waits)
      w = timing.integer(o.wait_min, o.wait_max);
   long long total = static_cast<long long>(o.preamble) + o.gap + o.first_wait;
   for (int w : waits)
      total += rec_train_samples + w;
   truth.samples = total;

   rec.text.resize(static_cast<std::size_t>(total) * rec_channels * 4 + 64); // "487 " a value, as most are
   RecordingWriter writer(rec.text, o.wrap_from_line, o.wrap_width);
   RecordingRandom noise(o.seed, 3);
   long long sample = 0; // of the last sample written, from 1
   const double per_sample = total > 1 ? 1.0 / static_cast<double>(total - 1) : 0;

   // The values of a sample as the readout sends them: all 32, but for a
   // value lost, or lines of other lengths from line_values_from on.
   int values[rec_channels];
   auto send = [&] {
      const int n = o.line_values_from > 0 && sample >= o.line_values_from ? o.line_values : rec_channels;
      for (int c = 0; c < n; ++c)
         if (sample != o.drop_line || c != o.drop_channel)
            writer.value(values[c < rec_channels ? c : rec_channels - 1]);
      writer.end_sample();
   };
   // One sample: baseline plus `signal` (the pulse's pull on each channel, or null).
   auto write_sample = [&](const double *signal) {
      ++sample;
      writer.begin_sample();
      const double along = static_cast<double>(sample - 1) * per_sample;
      const double common = o.common_mode > 0 ? o.common_mode * noise.gaussian() : 0;
      for (int c = 0; c < rec_channels; ++c) {
         double x = truth.pedestal[c] + drift[c] * along + common;
         if (truth.noise[c] > 0)
            x += truth.noise[c] * noise.gaussian();
         if (signal)
            x += signal[c];
         int v = static_cast<int>(std::floor(x + 0.5));
         if (o.clip)
            v = v < o.clip_low ? o.clip_low : v > o.clip_high ? o.clip_high : v;
         values[c] = v;
      }
      send();
   };
   auto write_zeros = [&] {
      ++sample;
      writer.begin_sample();
      for (int &v : values)
         v = 0;
      send();
   };

   for (int s = 0; s < o.preamble; ++s)
      write_sample(nullptr);
   for (int s = 0; s < o.gap; ++s)
      write_zeros();
   for (int s = 0; s < o.first_wait; ++s)
      write_sample(nullptr);
   double signal[rec_channels];
   for (int t = 0; t < o.trains; ++t) {
      for (int at = 0; at < rec_train_samples; ++at) {
         if (at % rec_spacing != 0 || at / rec_spacing >= rec_pulses) {
            write_sample(nullptr);
            continue;
         }
         const int k = at / rec_spacing;
         const double scale = (1 - o.droop * k) * (1 + (o.depth_jitter > 0 ? o.depth_jitter * noise.gaussian() : 0));
         for (int c = 0; c < rec_channels; ++c)
            signal[c] = c % 2 == o.pulsed ? -depth[c] * scale : -xtalk[k][c] * mean_depth * scale;
         if (k == 0) {
            truth.first_samples.push_back(sample + 1);
            truth.first_lines.push_back(writer.line());
         }
         write_sample(signal);
      }
      for (int s = 0; s < waits[t]; ++s)
         write_sample(nullptr);
   }
   truth.lines = writer.finish();
   return rec;
}

} // namespace xtalk_test

#endif
