# Draws the suite's figures from its CSV: each panel one workload, each line
# a peer's median as a ratio to the library's at the same thread count (the
# library is the line at 1), with bars from the lowest to the highest
# repetition; the fine-grained panels take OpenMP's dynamic loop as the line
# at 1 instead, and the cpu panel gives the speedup as a share of n. The
# fixed costs (the team's runs, the thread's start, the stop, the lock) are
# drawn against the peer each is held to, the line at 1, with the target
# dashed; the loops told to end in microseconds, the target dashed.
#   gnuplot -e "csv='results.csv'; png='results.png'" bench/plot.gp
if (!exists("csv")) csv = 'docs/bench/results.csv'
if (!exists("png")) png = 'docs/bench/results.png'

set terminal pngcairo size 1800,3650 font ",11" noenhanced
set output png
set datafile separator ","

ids = "rycotaskmanager list_model deque_model tbb_task_group tbb_parallel_for asio_thread_pool openmp_tasks std_function_pool thread_create_join rycomutex std_mutex rycolock openmp_for range_guided range_dynamic tbb_parallel_for_auto team_guided"
array labels[17] = ["RyCoTaskManager", "model: std::list", "model: std::deque", "oneTBB task_group", "oneTBB parallel_for", "Boost.Asio thread_pool", "OpenMP tasks", "pool: std::function + cv", "create + join n std::threads", "RyCoMutex", "std::mutex", "RyCoLock (scoped)", "OpenMP parallel for schedule(dynamic, 1)", "run_range_and_wait (guided)", "run_range_and_wait (dynamic 1)", "oneTBB parallel_for (auto)", "run_range_and_wait on a RyCoTeam (guided)"]
array colours[17] = ["#000000", "#1f77b4", "#17becf", "#d62728", "#ff7f0e", "#2ca02c", "#9467bd", "#8c564b", "#7f7f7f", "#000000", "#d62728", "#7f7f7f", "#e377c2", "#0044dd", "#888888", "#bcbd22", "#00bb66"]
array widths[17] = [3, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 3, 1.5, 1.5, 1.5, 3, 2, 1.5, 2.5]

pick(w, m, p) = strcol(1) eq w && strcol(2) eq m && strcol(5) eq p
x_of(w, m, p) = pick(w, m, p) ? column(7) : NaN
low(v) = column(9) == 0 ? v : v * column(10) / column(9)
high(v) = column(9) == 0 ? v : v * column(11) / column(9)

set multiplot layout 6,3 title "VEXAryco benchmark suite: each peer as a ratio to RyCoTaskManager at the same thread count (bars: lowest to highest repetition)\nfine-grained: to OpenMP's dynamic loop; the team, the thread's start, the stop and the lock: to the peer each is held to, the target dashed" font ",14"
stats csv using 7 nooutput
cores = int(STATS_max)
set logscale x 2
set xtics (1, 2, 4, 8, cores)
set grid ytics lc rgb "#dddddd"
set format y "%g"
set key below horizontal maxcols 3 font ",9" samplen 2
set xlabel "threads n"
set offsets graph 0.05, graph 0.05, 0, 0

set logscale y
set ylabel "time ÷ RyCoTaskManager's (lower is better)"
# The peers of each panel, as positions in ids.
task_peers = "1 2 3 4 6 7 8"
do for [panel in "tiny:total spawn:total batches:round"] {
  w = panel[1:strstrt(panel, ":") - 1]
  m = panel[strstrt(panel, ":") + 1:*]
  shown = w eq "batches" ? task_peers." 9" : task_peers
  set title (w eq "tiny" ? "tiny: empty tasks added, then run (total)" : w eq "spawn" ? "spawn: tasks adding two children" : "batches: rounds of 64 tiny tasks, a run each")
  plot for [j = 1:words(shown)] csv \
       using (x_of(w, m, word(ids, int(word(shown, j))))):13:(low(column(13))):(high(column(13))) \
       with yerrorlines lw widths[int(word(shown, j))] lc rgb colours[int(word(shown, j))] pt 7 ps 0.6 \
       title labels[int(word(shown, j))]
}

# The fine-grained workload: one item per pixel, each level its own panel,
# then the Mandelbrot set by pixel and by row, against OpenMP's dynamic loop
# (the line at 1).
set ylabel "time ÷ OpenMP parallel for dynamic,1 (lower is better)"
fine_peers = "14 17 15 1 4 5 16 13"
do for [level in "1us 10us 100us mandel_pixel mandel_row"] {
  set title (level eq "mandel_pixel" ? "fine: the Mandelbrot set, one item per pixel" : \
             level eq "mandel_row" ? "fine: the Mandelbrot set, one item per row" : \
             "fine: one item per pixel, about ".level[1:strlen(level) - 2]." us each")
  plot for [j = 1:words(fine_peers)] csv \
       using (x_of("fine", level, word(ids, int(word(fine_peers, j))))):13:(low(column(13))):(high(column(13))) \
       with yerrorlines lw widths[int(word(fine_peers, j))] lc rgb colours[int(word(fine_peers, j))] pt 7 ps 0.6 \
       title labels[int(word(fine_peers, j))]
}

unset logscale y
set yrange [0:*]
set ylabel "speedup over one thread as % of n (higher is better)"
set title "cpu: tasks of about 20 us"
plot for [i = 1:8] csv using (x_of("cpu", "of_limit", word(ids, i))):9:10:11 \
     with yerrorlines lw widths[i] lc rgb colours[i] pt 7 ps 0.6 title labels[i], \
     95 with lines dt 2 lc rgb "#aaaaaa" title "95 %"
set autoscale y

set logscale y
set ylabel "time per lock/unlock ÷ RyCoMutex's (lower is better)"
set xlabel "threads on one mutex (1: uncontended)"
set title "mutex: RyCoMutex against std::mutex"
plot for [i = 10:12] csv using (pick("mutex", "uncontended", word(ids, i)) || pick("mutex", "contended", word(ids, i)) ? column(7) : NaN):13:(low(column(13))):(high(column(13))) \
     with yerrorlines lw widths[i] lc rgb colours[i] pt 7 ps 0.6 title labels[i]

# The team's fork-join runs, each against the peer its target names (the
# line at 1): OpenMP's parallel region and its dynamic loop, oneTBB's
# parallel_for; the manager beside them, which makes n threads per run.
# A line of workload w, metric m, peer p: its ratio to the metric's base.
ratio_line(w, m, p) = x_of(w, m, p)
set xlabel "threads n"
set ylabel "time ÷ OpenMP parallel region's (lower is better)"
set title "team: a fork-join run with no work, and 64 tiny items (÷ OpenMP dynamic, 1)"
plot csv using (ratio_line("team", "empty", "rycoteam")):13:(low(column(13))):(high(column(13))) \
       with yerrorlines lw 3 lc rgb "#0044dd" pt 7 ps 0.6 title "RyCoTeam::run, no work", \
     csv using (ratio_line("team", "empty", "tbb")):13:(low(column(13))):(high(column(13))) \
       with yerrorlines lw 1.5 lc rgb "#d62728" pt 7 ps 0.6 title "oneTBB task_group in an arena, no work", \
     csv using (ratio_line("team", "empty", "rycotaskmanager")):13:(low(column(13))):(high(column(13))) \
       with yerrorlines lw 1.5 lc rgb "#000000" pt 7 ps 0.6 title "RyCoTaskManager, a run with no task", \
     csv using (ratio_line("team", "tiny64", "rycoteam")):13:(low(column(13))):(high(column(13))) \
       with yerrorlines lw 2 dt 4 lc rgb "#0044dd" pt 6 ps 0.6 title "RyCoTeam, 64 tiny items", \
     csv using (ratio_line("team", "tiny64", "tbb")):13:(low(column(13))):(high(column(13))) \
       with yerrorlines lw 1.5 dt 4 lc rgb "#d62728" pt 6 ps 0.6 title "oneTBB parallel_for, 64 tiny items", \
     csv using (ratio_line("team", "tiny64", "rycotaskmanager")):13:(low(column(13))):(high(column(13))) \
       with yerrorlines lw 1.5 dt 4 lc rgb "#000000" pt 6 ps 0.6 title "RyCoTaskManager, 64 tiny items", \
     1 with lines lw 1 dt 2 lc rgb "#e377c2" title "OpenMP (the line at 1); target for a run with no work"

set ylabel "time ÷ OpenMP schedule(dynamic, 1)'s (lower is better)"
set title "team: 64 items of about 10 us"
plot csv using (ratio_line("team", "items10us", "rycoteam")):13:(low(column(13))):(high(column(13))) \
       with yerrorlines lw 3 lc rgb "#0044dd" pt 7 ps 0.6 title "run_range_and_wait on a RyCoTeam", \
     csv using (ratio_line("team", "items10us", "tbb")):13:(low(column(13))):(high(column(13))) \
       with yerrorlines lw 1.5 lc rgb "#d62728" pt 7 ps 0.6 title "oneTBB parallel_for (auto)", \
     csv using (ratio_line("team", "items10us", "rycotaskmanager")):13:(low(column(13))):(high(column(13))) \
       with yerrorlines lw 1.5 lc rgb "#000000" pt 7 ps 0.6 title "run_range_and_wait on a RyCoTaskManager", \
     1.05 with lines lw 1.5 dt 2 lc rgb "#0044dd" title "target for RyCoTeam: 1.05"

set ylabel "time ÷ oneTBB parallel_for's (lower is better)"
set title "team: a trivial loop of 4,096 indices"
plot csv using (ratio_line("team", "loop4096", "rycoteam_chunks")):13:(low(column(13))):(high(column(13))) \
       with yerrorlines lw 3 lc rgb "#0044dd" pt 7 ps 0.6 title "RyCoTeam, chunk body", \
     csv using (ratio_line("team", "loop4096", "rycoteam")):13:(low(column(13))):(high(column(13))) \
       with yerrorlines lw 1.5 dt 4 lc rgb "#0044dd" pt 6 ps 0.6 title "RyCoTeam, per-index body", \
     csv using (ratio_line("team", "loop4096", "openmp_static")):13:(low(column(13))):(high(column(13))) \
       with yerrorlines lw 1.5 lc rgb "#e377c2" pt 7 ps 0.6 title "OpenMP parallel for (static)", \
     csv using (ratio_line("team", "loop4096", "rycotaskmanager_chunks")):13:(low(column(13))):(high(column(13))) \
       with yerrorlines lw 1.5 lc rgb "#000000" pt 7 ps 0.6 title "RyCoTaskManager, chunk body", \
     1 with lines lw 1.5 dt 2 lc rgb "#0044dd" title "oneTBB parallel_for (the line at 1); target for the chunk body"

set ylabel "time ÷ std::thread create + join's (lower is better)"
set xlabel "threads n (1: one at a time; 8: eight started, then waited for)"
set title "thread start: RyCoThread start + wait of an empty body"
plot csv using (ratio_line("ends", "thread_start", "rycothread")):13:(low(column(13))):(high(column(13))) \
       with yerrorlines lw 3 lc rgb "#000000" pt 7 ps 0.8 title "RyCoThread start + wait", \
     1 with lines lw 1.5 lc rgb "#2ca02c" title "std::thread create + join (the line at 1)", \
     1.1 with lines lw 1.5 dt 2 lc rgb "#000000" title "target: 1.1"

set ylabel "time from the end to the loop's return, us (lower is better)"
set xlabel "threads n"
set title "range_ends: a loop of 1 us items ended at item 20,000 of 200,000"
plot csv using (ratio_line("range_ends", "request", "range_guided")):9:10:11 \
       with yerrorlines lw 3 lc rgb "#0044dd" pt 7 ps 0.6 title "stop request: guided", \
     csv using (ratio_line("range_ends", "request", "range_dynamic")):9:10:11 \
       with yerrorlines lw 2 lc rgb "#888888" pt 7 ps 0.6 title "stop request: dynamic(1)", \
     csv using (ratio_line("range_ends", "request", "tbb_parallel_for_auto")):9:10:11 \
       with yerrorlines lw 1.5 lc rgb "#bcbd22" pt 7 ps 0.6 title "oneTBB: cancel_group_execution", \
     csv using (ratio_line("range_ends", "throw", "range_guided")):9:10:11 \
       with yerrorlines lw 3 dt 4 lc rgb "#0044dd" pt 6 ps 0.6 title "throw: guided", \
     csv using (ratio_line("range_ends", "throw", "range_dynamic")):9:10:11 \
       with yerrorlines lw 2 dt 4 lc rgb "#888888" pt 6 ps 0.6 title "throw: dynamic(1)", \
     csv using (ratio_line("range_ends", "throw", "tbb_parallel_for_auto")):9:10:11 \
       with yerrorlines lw 1.5 dt 4 lc rgb "#bcbd22" pt 6 ps 0.6 title "oneTBB: throw", \
     1000 with lines lw 1.5 dt 2 lc rgb "#0044dd" title "target: 1000 us"

unset logscale x
set xlabel ""
set xtics () rotate by -25 font ",9" nomirror
# Bars for the task peers but parallel_for (position 5 in ids), side by side.
bar(i) = i < 5 ? i : i - 1
do for [i = 1:8] { if (i != 5) { set xtics add (labels[i] bar(i)) } }
set xrange [0.4:7.6]
set ylabel "peak memory ÷ RyCoTaskManager's (lower is better)"
set title "memory: peak with every tiny task queued, largest n\n(labels: bytes per task)"
set style fill solid 0.7
set boxwidth 0.6
set key off
unset offsets
plot for [i = 1:8] csv using (pick("memory", "peak", word(ids, i)) ? bar(i) : NaN):13 with boxes lc rgb colours[i], \
     for [i = 1:8] csv using (pick("memory", "per_task", word(ids, i)) ? bar(i) : NaN):13:(sprintf("%.3g B", column(9))) \
     with labels offset 0,0.8 font ",9"

# The stops, one bar each, as the library's time over pthread_cancel's, with
# its target as a dash over the bar: a blocked body's stop (median and 99th
# percentile of 100 rounds, the median of the repetitions' ratios), and
# stop_all_within's forced stops of 100 bodies after their grace over
# cancelling and joining all of them (a ratio of the two medians: two
# metrics of the CSV).
stop_shapes = "asleep condition pipe_read"
stop_of(i) = word(stop_shapes, int((i + 1) / 2))
stop_metric(i) = (i % 2 == 1 ? "median_" : "p99_").stop_of(i)
stop_target(i) = i == 7 ? 1.5 : i % 2 == 1 ? 2 : 3
set xtics () rotate by -25 font ",9" nomirror
do for [i = 1:6] { set xtics add (stop_of(i).(i % 2 == 1 ? ", median" : ", p99") i) }
set xtics add ("100 bodies: after the grace ÷ cancel of all" 7)
set xrange [0.4:7.6]
stats csv using (pick("stop", "after_deadline", "stop_all_forced") && column(7) == 100 ? column(9) : NaN) nooutput
forced_after_grace = STATS_max
stats csv using (pick("stop", "total", "cancel_all") && column(7) == 100 ? column(9) : NaN) nooutput
cancel_all = STATS_max
set ylabel "time ÷ pthread_cancel + join's (lower is better)"
set title "stop: RyCoThread::stop() of a blocked body,\nand stop_all_within of 100 (dash: target)"
set yrange [0.1:*]
plot for [i = 1:6] csv using (pick("stop_latency", stop_metric(i), stop_of(i)) ? i : NaN):13 \
       with boxes lc rgb (i % 2 == 1 ? "#555555" : "#999999"), \
     for [i = 1:6] csv using (pick("stop_latency", stop_metric(i), stop_of(i)) ? i : NaN):13:(sprintf("%.3g", column(13))) \
       with labels offset 0,0.8 font ",9", \
     "+" using (7):(forced_after_grace / cancel_all) every ::0::0 with boxes lc rgb "#555555", \
     "+" using (7):(forced_after_grace / cancel_all):(sprintf("%.3g", forced_after_grace / cancel_all)) every ::0::0 \
       with labels offset 0,0.8 font ",9", \
     for [i = 1:7] "+" using (i - 0.35):(stop_target(i)):(0.7):(0) every ::0::0 with vectors nohead lw 2 dt 2 lc rgb "#d62728"
set autoscale y

# The uncontended lock: RyCoMutex's time per lock + unlock over
# std::mutex's, in the plain loop's four places and in Google Benchmark's
# loop (the CSV holds std::mutex over RyCoMutex: the inverse).
places = "plain_loop_static_main_thread plain_loop_local_main_thread plain_loop_static_other_thread plain_loop_local_other_thread uncontended"
array place_labels[5] = ["plain loop: static, main thread", "plain loop: local, main thread", "plain loop: static, other thread", "plain loop: local, other thread", "Google Benchmark loop"]
set xtics ()
do for [i = 1:5] { set xtics add (place_labels[i] i) }
set xrange [0.4:5.6]
set ylabel "time per pair ÷ std::mutex's (lower is better)"
set title "mutex, uncontended: RyCoMutex against std::mutex\n(dash: target 1.05)"
set yrange [0.25:4]
plot for [i = 1:5] csv using (pick("mutex", word(places, i), "std_mutex") && column(7) == 1 ? i : NaN):(1 / column(13)) \
       with boxes lc rgb "#555555", \
     for [i = 1:5] csv using (pick("mutex", word(places, i), "std_mutex") && column(7) == 1 ? i : NaN):(1 / column(13)):(sprintf("%.3g", 1 / column(13))) \
       with labels offset 0,0.8 font ",9", \
     for [i = 1:5] "+" using (i - 0.35):(1.05):(0.7):(0) every ::0::0 with vectors nohead lw 2 dt 2 lc rgb "#d62728"
unset multiplot
