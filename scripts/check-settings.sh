# Sourced by the scripts: checks of their settings, each exiting with status 2 and a message
# before any work starts.

# positive_int NAME VALUE: VALUE (the setting NAME) must be a whole number from 1 to 999999999.
positive_int() {
  if ! [[ "$2" =~ ^[1-9][0-9]{0,8}$ ]]; then
    echo "$(basename "$0"): $1='$2' is not a whole number from 1 to 999999999" >&2
    exit 2
  fi
}

# no_arguments USAGE ARGS...: the script takes no arguments; its settings are variables.
no_arguments() {
  local usage="$1"
  shift
  if [ "$#" -gt 0 ]; then
    echo "$(basename "$0"): unexpected argument '$1'" >&2
    echo "$usage" >&2
    exit 2
  fi
}
