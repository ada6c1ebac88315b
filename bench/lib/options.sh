# The load benchmark's command line: run.sh and each scenario declare their
# options with bench_option; parse_options reads them, fills in defaults and
# checks values; usage lists them in the order they were declared.

declare -A option_var option_full option_quick option_kind
option_names=()
option_usage=()

# bench_option NAME ARG VAR FULL QUICK KIND HELP...: option NAME ("NAME ARG"
# in the usage, one line per HELP) sets variable VAR. FULL and QUICK are its
# defaults without and with --quick; a default that is a variable's name
# takes that variable's value. KIND: flag (no argument, sets 1), count (a
# positive whole number), decimal, or text.
bench_option() {
  local name=$1 arg=$2 var=$3 line
  option_names+=("$name")
  option_var[$name]=$var
  option_full[$name]=$4
  option_quick[$name]=$5
  option_kind[$name]=$6
  printf -v "$var" %s ""
  printf -v line '  %-21s %s' "$name${arg:+ $arg}" "$7"
  option_usage+=("$line")
  shift 7
  for line; do option_usage+=("$(printf '%24s%s' "" "$line")"); done
}

# The usage text; {scenarios} in a help line stands for the scenarios' names.
usage() {
  local names
  names=$(IFS=,; echo "${scenario_names[*]}")
  echo "Usage: bench/run.sh [options]"
  printf '%s\n' "${option_usage[@]//\{scenarios\}/$names}"
  echo "  -h, --help            this text"
}

# parse_options ARG...: sets every declared option's variable; exits 2 on
# bad usage, 0 after --help.
parse_options() {
  local name var value
  while (($#)); do
    name=$1
    if [[ $name == -h || $name == --help ]]; then usage; exit 0; fi
    [[ -n ${option_var[$name]:-} ]] || { echo "run.sh: unknown option $name" >&2; usage >&2; exit 2; }
    if [[ ${option_kind[$name]} == flag ]]; then
      printf -v "${option_var[$name]}" 1
    else
      (($# >= 2)) || { echo "run.sh: $name needs a value" >&2; exit 2; }
      printf -v "${option_var[$name]}" %s "$2"
      shift
    fi
    shift
  done
  # Defaults in the order of declaration, --quick's first.
  for name in "${option_names[@]}"; do
    var=${option_var[$name]}
    if [[ -z ${!var} ]]; then
      value=${option_full[$name]}
      ((quick)) && value=${option_quick[$name]}
      [[ $value =~ ^[a-z_]+$ ]] && value=${!value}
      printf -v "$var" %s "$value"
    fi
    value=${!var}
    case ${option_kind[$name]} in
      count) [[ $value =~ ^[1-9][0-9]*$ ]] || { echo "run.sh: $name: not a positive number: $value" >&2; exit 2; } ;;
      decimal) [[ $value =~ ^[0-9]+(\.[0-9]+)?$ ]] || { echo "run.sh: $name: not a number: $value" >&2; exit 2; } ;;
    esac
  done
}
