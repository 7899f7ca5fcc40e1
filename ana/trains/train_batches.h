/// \file
/// The interface between the threaded reader (ParallelAnalysis) and an
/// observer that has its complete trains measured and added on the reader's
/// threads, in batches, instead of one by one on the thread that follows them.
///
/// An observer offers it by deriving from TrainBatches and defining:
///
///   static constexpr int commit_parts;   the parts a batch is added in
///   void defer_trains();                 before the first train: samples are
///                                        pointed at where they lie, not copied
///   void train_in_place(const int (&pulse0)[nchan]);
///                                        the whole train lies in order from pulse0
///   int pending_trains() const;          complete trains waiting so far
///   int prepare_pending();               room for their measures; how many
///   void measure_pending(int i);         measures train i (on any thread)
///   void copy_open_train();              copies the samples of the train still
///                                        followed (or of the wait), before their
///                                        memory is reused
///   void seal_pending();                 the measured trains become the batch
///   void commit_part(int part);          adds one part of the batch (on any thread)
///   void end_commit();                   once every part is added (caller's thread)
///
/// The reader calls them through BatchSteps, which does nothing for any
/// other observer, so one schedule serves both.
/// Nothing here depends on ROOT.

#ifndef XTALK_TRAIN_BATCHES_H
#define XTALK_TRAIN_BATCHES_H

#include <type_traits>

namespace xtalk_core {

/// The base of an observer whose trains are measured and added in batches.
struct TrainBatches {};

template <class Observer>
inline constexpr bool batches_trains = std::is_base_of_v<TrainBatches, std::remove_reference_t<Observer>>;

/// The batch steps of an observer that has none: no parts, nothing pending.
template <class Observer, bool = batches_trains<Observer>>
struct BatchSteps {
   static constexpr bool active = false;
   static constexpr int commit_parts = 0;
   explicit BatchSteps(Observer &) {}
   void begin() {}
   int pending() const { return 0; }
   void prepare() {}
   void measure(int) {}
   void seal() {}
   void commit_part(int) {}
   void end_commit() {}
};

/// The batch steps of an observer that has them: its own methods.
template <class Observer>
struct BatchSteps<Observer, true> {
   static constexpr bool active = true;
   static constexpr int commit_parts = Observer::commit_parts;
   explicit BatchSteps(Observer &observer) : observer(observer) {}
   void begin() { observer.defer_trains(); }
   int pending() const { return observer.pending_trains(); }
   void prepare() { observer.prepare_pending(); }
   void measure(int i) { observer.measure_pending(i); }
   /// The round's trains become the batch; the open train's samples are
   /// copied first, as their memory is parsed into next.
   void seal()
   {
      observer.copy_open_train();
      observer.seal_pending();
   }
   void commit_part(int part) { observer.commit_part(part); }
   void end_commit() { observer.end_commit(); }

   Observer &observer;
};

} // namespace xtalk_core

#endif
