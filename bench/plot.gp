# Draws the suite's figures from its CSV: each panel one workload, each line
# a peer's median as a ratio to the library's at the same thread count (the
# library is the line at 1), with bars from the lowest to the highest
# repetition; the fine-grained panels take OpenMP's dynamic loop as the line
# at 1 instead, and the cpu panel gives the speedup as a share of n.
#   gnuplot -e "csv='results.csv'; png='results.png'" bench/plot.gp
if (!exists("csv")) csv = 'docs/bench/results.csv'
if (!exists("png")) png = 'docs/bench/results.png'

set terminal pngcairo size 1800,2450 font ",11" noenhanced
set output png
set datafile separator ","

ids = "rycotaskmanager list_model deque_model tbb_task_group tbb_parallel_for asio_thread_pool openmp_tasks std_function_pool thread_create_join rycomutex std_mutex rycolock openmp_for range_guided range_dynamic tbb_parallel_for_auto"
array labels[16] = ["RyCoTaskManager", "model: std::list", "model: std::deque", "oneTBB task_group", "oneTBB parallel_for", "Boost.Asio thread_pool", "OpenMP tasks", "pool: std::function + cv", "create + join n std::threads", "RyCoMutex", "std::mutex", "RyCoLock (scoped)", "OpenMP parallel for schedule(dynamic, 1)", "run_range_and_wait (guided)", "run_range_and_wait (dynamic 1)", "oneTBB parallel_for (auto)"]
array colours[16] = ["#000000", "#1f77b4", "#17becf", "#d62728", "#ff7f0e", "#2ca02c", "#9467bd", "#8c564b", "#7f7f7f", "#000000", "#d62728", "#7f7f7f", "#e377c2", "#0044dd", "#888888", "#bcbd22"]
array widths[16] = [3, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 3, 1.5, 1.5, 1.5, 3, 2, 1.5]

pick(w, m, p) = strcol(1) eq w && strcol(2) eq m && strcol(5) eq p
x_of(w, m, p) = pick(w, m, p) ? column(7) : NaN
low(v) = column(9) == 0 ? v : v * column(10) / column(9)
high(v) = column(9) == 0 ? v : v * column(11) / column(9)

set multiplot layout 4,3 title "VEXAryco benchmark suite: each peer as a ratio to RyCoTaskManager at the same thread count (fine-grained: to OpenMP's dynamic loop; bars: lowest to highest repetition)" font ",14"
stats csv using 7 nooutput
cores = int(STATS_max)
set logscale x 2
set xtics (1, 2, 4, 8, cores)
set grid ytics lc rgb "#dddddd"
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
fine_peers = "14 15 1 4 5 16 13"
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

unset logscale x
set xlabel ""
set xtics () rotate by -25 font ",9" nomirror
# Bars for the task peers but parallel_for (position 5 in ids), side by side.
bar(i) = i < 5 ? i : i - 1
do for [i = 1:8] { if (i != 5) { set xtics add (labels[i] bar(i)) } }
set xrange [0.4:7.6]
set ylabel "peak memory ÷ RyCoTaskManager's (lower is better)"
set title "memory: peak with every tiny task queued, n = the largest count (labels: bytes per task)"
set style fill solid 0.7
set boxwidth 0.6
set key off
unset offsets
plot for [i = 1:8] csv using (pick("memory", "peak", word(ids, i)) ? bar(i) : NaN):13 with boxes lc rgb colours[i], \
     for [i = 1:8] csv using (pick("memory", "per_task", word(ids, i)) ? bar(i) : NaN):13:(sprintf("%.3g B", column(9))) \
     with labels offset 0,0.8 font ",9"
unset multiplot
