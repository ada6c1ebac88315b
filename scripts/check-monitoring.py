#!/usr/bin/env python3
"""Checks for the shipped Grafana dashboard and Prometheus alerting rules
(deploy/grafana/, deploy/prometheus/), run by scripts/test-dashboards.sh.

  dashboard FILE            the dashboard's structure: the fields Grafana
                            needs, unique panel ids and query refIds, panels
                            on the 24-column grid without overlaps, every
                            datasource the ${datasource} variable (no fixed
                            uid), the datasource, instance and layer
                            variables
  dashboard-rules FILE OUT  writes the dashboard's queries as Prometheus
                            recording rules, one per query, named
                            dashboard:panel<id>:<refId>, with $instance as
                            .*, $layer as osm and $__rate_interval as 5m, for
                            `promtool check rules` and `promtool test rules`
  page DASHBOARD RULES PAGE every metric the dashboard and the rules use (a
                            histogram by its _bucket, _sum and _count series)
                            has samples on PAGE, a /metrics page of gravlin,
                            with every label the queries match, group by or
                            show in a legend or an annotation, and every
                            label value they match literally; `up` is the one
                            metric allowed in the rules that gravlin does not
                            write

Prints what it checked; exits 1 with one line per fault when a check fails.
"""

import json
import re
import sys

import yaml  # python3-yaml

# PromQL's functions, aggregations, keywords and modifiers: every other name
# outside braces, strings and label lists is a metric.
PROMQL_WORDS = set("""
abs absent absent_over_time acos acosh asin asinh atan atanh avg_over_time ceil changes
clamp clamp_max clamp_min count_over_time cos cosh day_of_month day_of_week day_of_year
days_in_month deg delta deriv exp floor histogram_count histogram_fraction
histogram_quantile histogram_sum holt_winters hour idelta increase irate label_join
label_replace last_over_time ln log10 log2 mad_over_time max_over_time min_over_time minute
month pi predict_linear present_over_time quantile_over_time rad rate resets round scalar sgn
sin sinh sort sort_desc sqrt stddev_over_time stdvar_over_time sum_over_time tan tanh time
timestamp vector year
sum min max avg group stddev stdvar count count_values bottomk topk quantile
and or unless by without on ignoring group_left group_right bool offset inf nan
""".split())
AGGREGATIONS = {"sum", "min", "max", "avg", "group", "stddev", "stdvar", "count"}
# Labels Prometheus attaches to every scraped series.
TARGET_LABELS = {"job", "instance"}
# The one metric the rules may use that gravlin's page does not have.
PROMETHEUS_METRICS = {"up"}
GRID_COLUMNS = 24
PANEL_TYPES = {"row", "timeseries", "stat", "gauge", "bargauge", "state-timeline", "table", "text",
               "heatmap", "status-history", "piechart"}
DATASOURCE = {"type": "prometheus", "uid": "${datasource}"}
# What the variables stand for in dashboard-rules.
SUBSTITUTIONS = {"$__rate_interval": "5m", "$instance": ".*", "$layer": "osm"}

faults = []


def fault(message):
    faults.append(message)
    print(f"FAULT: {message}", file=sys.stderr)


def finish(what):
    if faults:
        print(f"check-monitoring: {len(faults)} fault(s) in {what}", file=sys.stderr)
        sys.exit(1)
    print(f"check-monitoring: {what}: ok")


# --- the dashboard -------------------------------------------------------------------


def load_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def walk(node, path="$"):
    """Yields (path, value) for every value of a JSON document."""
    yield path, node
    if isinstance(node, dict):
        for k, v in node.items():
            yield from walk(v, f"{path}.{k}")
    elif isinstance(node, list):
        for i, v in enumerate(node):
            yield from walk(v, f"{path}[{i}]")


def panels_of(dashboard):
    """Every panel, those inside collapsed rows included."""
    for panel in dashboard.get("panels", []):
        yield panel
        yield from panel.get("panels", [])


def queries_of(dashboard):
    """(where, expr, legend or None) for every query of the dashboard."""
    for panel in panels_of(dashboard):
        for t in panel.get("targets", []):
            yield (f"panel {panel.get('id')} ({panel.get('title')}) query {t.get('refId')}",
                   t.get("expr", ""), t.get("legendFormat"))
    for var in dashboard.get("templating", {}).get("list", []):
        if var.get("type") == "query":
            query = var.get("query")
            if isinstance(query, dict):
                query = query.get("query", "")
            yield f"variable {var.get('name')}", query, None


def check_dashboard(path):
    d = load_json(path)
    for key, kind in (("title", str), ("uid", str), ("schemaVersion", int), ("panels", list),
                      ("templating", dict), ("time", dict), ("tags", list)):
        if not isinstance(d.get(key), kind):
            fault(f"dashboard: {key} is missing or not a {kind.__name__}")
    if not re.fullmatch(r"[A-Za-z0-9_-]{1,40}", str(d.get("uid", ""))):
        fault(f"dashboard: uid {d.get('uid')!r} is not 1 to 40 letters, digits, - or _")
    if d.get("id") is not None:
        fault("dashboard: id must be null (Grafana gives it one on import)")
    if "__inputs" in d:
        fault("dashboard: __inputs ties the import to a datasource; use the datasource variable")

    # No fixed datasource anywhere: every reference is the variable.
    for where, v in walk(d):
        if where.endswith(".datasource") and not where.startswith("$.templating.list["):
            if v != DATASOURCE:
                fault(f"dashboard: {where} is {v!r}, not {DATASOURCE!r}")
        if isinstance(v, str) and re.search(r"\$\{DS_", v):
            fault(f"dashboard: {where} names an import input ({v})")

    variables = {v.get("name"): v for v in d.get("templating", {}).get("list", [])}
    ds = variables.get("datasource", {})
    if ds.get("type") != "datasource" or ds.get("query") != "prometheus":
        fault("dashboard: no datasource variable of type datasource over prometheus")
    for name in ("instance", "layer"):
        var = variables.get(name, {})
        query = var.get("query")
        if isinstance(query, dict):
            query = query.get("query")
        if var.get("type") != "query" or var.get("datasource") != DATASOURCE:
            fault(f"dashboard: variable {name} is not a query on the datasource variable")
        elif not re.fullmatch(rf"label_values\(\s*gravlin_\w+(\{{[^}}]*\}})?\s*,\s*{name}\s*\)", query or ""):
            fault(f"dashboard: variable {name} is not label_values(<gravlin metric>, {name}): {query!r}")
        elif not (var.get("multi") and var.get("includeAll") and var.get("allValue") == ".*"):
            fault(f"dashboard: variable {name} should allow several values and All (.*)")

    ids = set()
    cells = {}
    for panel in panels_of(d):
        pid = panel.get("id")
        where = f"panel {pid} ({panel.get('title')})"
        if not isinstance(pid, int) or pid in ids:
            fault(f"dashboard: {where}: id missing or not unique")
        ids.add(pid)
        if panel.get("type") not in PANEL_TYPES:
            fault(f"dashboard: {where}: unknown panel type {panel.get('type')!r}")
        if not panel.get("title"):
            fault(f"dashboard: {where}: no title")
        grid = panel.get("gridPos", {})
        if not all(isinstance(grid.get(k), int) for k in ("h", "w", "x", "y")):
            fault(f"dashboard: {where}: gridPos needs integer h, w, x and y: {grid}")
            continue
        if grid["w"] < 1 or grid["h"] < 1 or grid["x"] < 0 or grid["y"] < 0 or \
                grid["x"] + grid["w"] > GRID_COLUMNS:
            fault(f"dashboard: {where}: gridPos {grid} is off the {GRID_COLUMNS}-column grid")
        covered = {(x, y) for x in range(grid["x"], grid["x"] + grid["w"])
                   for y in range(grid["y"], grid["y"] + grid["h"])}
        overlapped = sorted({cells[c] for c in covered if c in cells})
        if overlapped:
            fault(f"dashboard: {where} overlaps panel(s) {overlapped}")
        cells.update({c: pid for c in covered})
        if panel.get("type") in ("row", "text"):
            continue
        targets = panel.get("targets", [])
        if not targets:
            fault(f"dashboard: {where}: no queries")
        refs = [t.get("refId") for t in targets]
        if len(set(refs)) != len(refs) or not all(refs):
            fault(f"dashboard: {where}: query refIds missing or repeated: {refs}")
        for t in targets:
            if not t.get("expr", "").strip():
                fault(f"dashboard: {where}: query {t.get('refId')} has no expr")
        if not panel.get("description"):
            fault(f"dashboard: {where}: no description (the panel's (i) says what it shows)")
    finish(f"dashboard {path} ({len(ids)} panels)")


def dashboard_rules(path, out):
    d = load_json(path)
    rules = []
    for panel in panels_of(d):
        for t in panel.get("targets", []):
            expr = t["expr"]
            for var, value in SUBSTITUTIONS.items():
                expr = expr.replace(var, value)
            if "$" in expr:
                fault(f"panel {panel['id']} query {t['refId']}: a variable is left in {expr!r}")
            rules.append({"record": f"dashboard:panel{panel['id']}:{t['refId']}", "expr": expr})
    with open(out, "w", encoding="utf-8") as f:
        yaml.safe_dump({"groups": [{"name": "dashboard", "rules": rules}]}, f, sort_keys=False)
    finish(f"{len(rules)} dashboard queries written to {out}")


# --- PromQL, approximately -------------------------------------------------------------

STRING = re.compile(r'"(?:[^"\\]|\\.)*"|\'(?:[^\'\\]|\\.)*\'')
SELECTOR = re.compile(r"([A-Za-z_:][A-Za-z0-9_:]*)?\s*\{([^}]*)\}")
MATCHER = re.compile(r'([A-Za-z_][A-Za-z0-9_]*)\s*(=~|!~|!=|=)\s*"((?:[^"\\]|\\.)*)"')
LABEL_LIST = re.compile(r"\b(by|without|on|ignoring|group_left|group_right)\s*\(([^)]*)\)")
NAME = re.compile(r"[A-Za-z_:][A-Za-z0-9_:]*")


class Query:
    """What an expression uses: metrics, their matchers, grouping labels."""

    def __init__(self, expr):
        self.expr = expr
        self.selectors = []  # (metric or None, [(label, op, value)])
        for m in SELECTOR.finditer(expr):
            self.selectors.append((m.group(1), MATCHER.findall(m.group(2))))
        self.label_lists = [(kind, [l.strip() for l in labels.split(",") if l.strip()])
                            for kind, labels in LABEL_LIST.findall(expr)]
        # Metric names: what is left once strings, braces, ranges, label lists
        # and numbers are gone, less PromQL's own words.
        bare = STRING.sub(" ", expr)
        bare = re.sub(r"\{[^}]*\}", " ", bare)
        bare = re.sub(r"\[[^\]]*\]", " ", bare)
        bare = LABEL_LIST.sub(" ", bare)
        bare = re.sub(r"\b\d+(\.\d+)?([eE][+-]?\d+)?\b", " ", bare)
        self.metrics = {n for n in NAME.findall(bare) if n not in PROMQL_WORDS}
        # label_values(metric, label) of a variable.
        lv = re.fullmatch(r"\s*label_values\(\s*(.*?)\s*,\s*(\w+)\s*\)\s*", expr, re.S)
        self.variable_label = None
        if lv:
            inner = Query(lv.group(1))
            self.selectors, self.metrics = inner.selectors, inner.metrics
            self.variable_label = lv.group(2)

    def result_labels(self, page_labels):
        """Labels the result can carry: with an aggregation, the labels it
        keeps by; without, those of its metrics."""
        metric_labels = set(TARGET_LABELS)
        for name in self.metrics:
            metric_labels |= page_labels.get(name, set())
        aggregated = re.findall(rf"\b({'|'.join(AGGREGATIONS)})\s*(by\s*\(([^)]*)\))?\s*\(", self.expr)
        if not aggregated:
            kept = metric_labels
        else:
            kept = None
            for _, by, labels in aggregated:
                these = {l.strip() for l in labels.split(",") if l.strip()} if by else set()
                kept = these if kept is None else kept & these
        if "histogram_quantile" in self.expr:
            kept = kept - {"le"}
        return kept


def parse_page(text):
    """{sample name: [{label: value}]} of an exposition-format page."""
    samples = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = re.match(r"([A-Za-z_:][A-Za-z0-9_:]*)(\{(.*)\})?\s+\S+$", line)
        if not m:
            fault(f"page: unreadable line {line!r}")
            continue
        labels = {k: re.sub(r"\\(.)", lambda e: {"n": "\n"}.get(e.group(1), e.group(1)), v)
                  for k, v in re.findall(r'([A-Za-z_][A-Za-z0-9_]*)="((?:[^"\\]|\\.)*)"', m.group(3) or "")}
        samples.setdefault(m.group(1), []).append(labels)
    return samples


def literal_alternatives(value):
    """The values a regular expression matcher names, when it only lists
    plain words (a|b|c); None when it is a real pattern."""
    if re.fullmatch(r"[A-Za-z0-9_.+-]+(\|[A-Za-z0-9_.+-]+)*", value) and ".*" not in value:
        return value.split("|")
    return None


def check_query(where, query, samples, allowed_extra, legend=None, annotation_labels=()):
    page_labels = {name: set().union(*(set(s) for s in rows)) for name, rows in samples.items()}
    used = set()
    for name in sorted(query.metrics):
        if name in samples:
            used.add(name)
        elif name not in allowed_extra:
            hint = ""
            if f"{name}_bucket" in samples:
                hint = " (a histogram: use its _bucket, _sum or _count series)"
            fault(f"{where}: metric {name} has no sample on the page{hint}")
    for metric, matchers in query.selectors:
        if metric is None or metric in allowed_extra or metric not in samples:
            continue
        for label, op, value in matchers:
            if label in TARGET_LABELS:
                continue
            if label not in page_labels[metric]:
                fault(f"{where}: {metric} has no label {label} on the page")
                continue
            if "$" in value or op.startswith("!"):
                continue
            values = [value] if op == "=" else literal_alternatives(value)
            for v in values or []:
                if not any(s.get(label) == v for s in samples[metric]):
                    fault(f"{where}: no {metric} sample on the page has {label}=\"{v}\"")
    known = set(TARGET_LABELS)
    for name in query.metrics:
        known |= page_labels.get(name, set())
    for kind, labels in query.label_lists:
        for label in labels:
            if label not in known:
                fault(f"{where}: {kind} ({label}): no metric of the query has that label")
    if query.variable_label and query.variable_label not in known:
        fault(f"{where}: label_values of {query.variable_label}, which its metric does not have")
    result = query.result_labels(page_labels)
    for label in set(re.findall(r"\{\{\s*(\w+)\s*\}\}", legend or "")) | set(annotation_labels):
        if label not in result:
            fault(f"{where}: shows label {label}, which the result does not carry (it has {sorted(result)})")
    return used


def check_page(dashboard_path, rules_path, page_path):
    with open(page_path, encoding="utf-8") as f:
        samples = parse_page(f.read())
    used = set()
    count = 0
    for where, expr, legend in queries_of(load_json(dashboard_path)):
        used |= check_query(f"dashboard {where}", Query(expr), samples, set(), legend)
        count += 1
    with open(rules_path, encoding="utf-8") as f:
        rules = yaml.safe_load(f)
    for group in rules["groups"]:
        for rule in group["rules"]:
            name = rule.get("alert") or rule.get("record")
            query = Query(rule["expr"])
            text = " ".join(str(v) for v in rule.get("annotations", {}).values())
            shown = re.findall(r"\$labels\.(\w+)", text)
            if "absent(" in rule["expr"]:
                # absent() carries only the labels its selector fixes with =.
                fixed = {l for _, ms in query.selectors for l, op, _ in ms if op == "="}
                for label in shown:
                    if label not in fixed:
                        fault(f"rule {name}: shows label {label}, which absent() does not carry")
                shown = []
            used |= check_query(f"rule {name}", query, samples, PROMETHEUS_METRICS,
                                annotation_labels=shown)
            count += 1
    if not used:
        fault("no metric of the dashboard or the rules was found on the page")
    print("\n".join(f"  on the page: {name} ({len(samples[name])} samples)" for name in sorted(used)))
    finish(f"{count} queries of {dashboard_path} and {rules_path} against {page_path}")


def main(argv):
    if len(argv) == 3 and argv[1] == "dashboard":
        check_dashboard(argv[2])
    elif len(argv) == 4 and argv[1] == "dashboard-rules":
        dashboard_rules(argv[2], argv[3])
    elif len(argv) == 5 and argv[1] == "page":
        check_page(argv[2], argv[3], argv[4])
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main(sys.argv)
