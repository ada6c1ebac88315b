# Figures over the repetitions of a load benchmark run, for the report's
# tables. a[k, rep] holds key k's figure in repetition rep (k a server, or a
# scenario SUBSEP a server); the program keeps reps[k], k's last repetition.

# Median of v[1..m], sorting v in place; 0 when m is 0.
function median_of(v, m,    i, j, t) {
  if (m == 0) return 0
  for (i = 2; i <= m; i++) { t = v[i]; for (j = i - 1; j >= 1 && v[j] > t; j--) v[j + 1] = v[j]; v[j + 1] = t }
  return (m % 2) ? v[(m + 1) / 2] : (v[m / 2] + v[m / 2 + 1]) / 2
}

# Median of a[k, rep] over the repetitions that have it; 0 when none has.
function median(a, k,    i, m, v) {
  m = 0
  for (i = 1; i <= reps[k]; i++) if ((k, i) in a) v[++m] = a[k, i]
  return median_of(v, m)
}

# That median in format f, or "-" when no repetition has the figure.
function median_fmt(a, k, f,    i) {
  for (i = 1; i <= reps[k]; i++) if ((k, i) in a) return sprintf(f, median(a, k))
  return "-"
}

# a[k, rep] in format f, repetition by repetition, separated by spaces.
function list(a, k, f,    i, out) {
  out = ""
  for (i = 1; i <= reps[k]; i++) if ((k, i) in a) out = out (out == "" ? "" : " ") sprintf(f, a[k, i])
  return out
}

# Into r[1..m], a[g, rep] / a[p, rep] (g gravlin's key, p a peer's) for each
# repetition that has both figures and a peer figure above 0; returns m.
function ratios_into(r, a, g, p,    i, m, n) {
  n = (reps[g] > reps[p]) ? reps[g] : reps[p]
  m = 0
  for (i = 1; i <= n; i++) if (((g, i) in a) && ((p, i) in a) && a[p, i] > 0) r[++m] = a[g, i] / a[p, i]
  return m
}

# Those ratios as a table cell: "0.95" from one repetition, their median and
# then each, "0.95 (0.93 0.95 0.97)", from several; none when there are none.
function ratio_cell(a, g, p, none,    r, m, i, out) {
  m = ratios_into(r, a, g, p)
  if (m == 0) return none
  out = ""
  for (i = 1; i <= m; i++) out = out (i > 1 ? " " : "") sprintf("%.2f", r[i])
  return (m > 1) ? sprintf("%.2f (%s)", median_of(r, m), out) : out
}

# Their median, or -1 when there are none.
function ratio_median(a, g, p,    r, m) {
  m = ratios_into(r, a, g, p)
  return m ? median_of(r, m) : -1
}

# The rows for the servers left out of a scenario: skipped holds
# "scenario|server|reason" items separated by ";". For those of scenario s
# ("" for all of the scenarios in seen), a row of lead cells (the scenario
# when with_scenario, the server), "reason: not measured", and empty cells.
function skipped_rows(skipped, s, with_scenario, empty, seen,    items, n, i, f, row, j) {
  n = split(skipped, items, ";")
  for (i = 1; i <= n; i++) {
    if (split(items[i], f, "|") != 3) continue
    if (s != "" ? f[1] != s : !(f[1] in seen)) continue
    row = "| " (with_scenario ? f[1] " | " : "") f[2] " | " f[3] ": not measured |"
    for (j = 1; j <= empty; j++) row = row " |"
    print row
  }
}
