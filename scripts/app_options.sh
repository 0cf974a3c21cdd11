#!/bin/bash
# The app's command line checked without the app: the options, their kinds and
# the usage come from tools/tabulo/options.txt, the file the app's own parser
# is built from (tools/tabulo/TabuloHostOptions.cc), and the rules below are
# that parser's, in its order, with its messages. ./run.sh sources this file
# and refuses a command line the app would refuse before it sets up or builds
# anything, so that a typo costs a second on a fresh clone, not the first
# build. The app's own test (tests/tools/TabuloHostOptions_test.cc) gives a
# table of command lines to this check and to the app's parser and requires
# the same answers.
#
#   source scripts/app_options.sh; app_options_check ARGUMENTS...
#     sets app_options_verdict (accepted, help or refused), app_options_message
#     (for a refusal: the app's message, without its "tabulo: "),
#     app_options_services (how many of the options that choose the analytics
#     services were given) and app_options_file (the FILE given, if any, with
#     app_options_has_file 1); app_options_usage is the app's usage.
#   app_file_reason FILE
#     why the app cannot import FILE, in its words (below); nothing when it
#     can open it as a file.
#   app_data_directory ARGUMENTS...
#     the data directory the app would use; app_data_directory_held DIR
#     whether a running Tabulo holds it.
#   scripts/app_options.sh ARGUMENTS...
#     answers as the app does before it opens anything: the usage for --help
#     or -h (status 0), "tabulo: MESSAGE" on standard error and status 2 for
#     a refusal, nothing and status 0 otherwise.

app_options_table=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tools/tabulo/options.txt

# The table and the usage: the lines before the first that starts with
# "usage:" are "KIND NAME" (or comments), the rest is the usage.
declare -A app_option_kinds=()
app_option_names=()
app_options_usage=""
app_options_load() {
  local content="" table line kind name
  IFS= read -r -d '' content <"$app_options_table" || true
  table=${content%%$'\n'usage:*}
  app_options_usage=usage:${content#*$'\n'usage:}
  while IFS= read -r line; do
    [[ -z $line || $line == \#* ]] && continue
    read -r kind name <<<"$line"
    app_option_kinds[$name]=$kind
    app_option_names+=("$name")
  done <<<"$table"
}
app_options_load

app_options_expected_url="expected http://HOST[:PORT] or https://HOST[:PORT]"
app_options_directory_value='a directory (one whose name starts with "-" as ./-NAME)'

# Why TEXT is no collection service address (http:// or https://, a host
# name or IPv4 address, an optional port from 1 to 65535, at most a "/"
# after it); nothing when it is one. The reasons and their order are the
# app's; the host's and the port's rules those of its HTTP client.
app_options_url_reason() {
  local LC_ALL=C text=$1
  local scheme rest authority host port label
  scheme=${text%%://*}
  if [[ $text != *://* || -z $scheme ]]; then
    echo "no scheme"
    return
  fi
  if [[ ${scheme,,} != http && ${scheme,,} != https ]]; then
    echo "the scheme \"$scheme\" is neither http nor https"
    return
  fi
  rest=${text#*://}
  authority=${rest%%[/?#]*}
  if [[ $authority == *@* ]]; then
    echo "credentials are not accepted"
  elif [[ -z $authority || $authority == :* ]]; then
    echo "no host"
  elif [[ $authority == \[* ]]; then
    echo "an IPv6 address is not accepted"
  elif [[ $rest != "$authority" && ${rest#"$authority"} != / ]]; then
    echo "a path, query or fragment is not accepted"
  else
    host=${authority%%:*}
    local bad=0
    if ((${#host} > 253)) || [[ $host == .* || $host == *. || $host == *..* ]]; then
      bad=1
    else
      local labels=()
      IFS=. read -r -a labels <<<"$host"
      for label in "${labels[@]}"; do
        if ((${#label} > 63)) || [[ ! $label =~ ^[A-Za-z0-9_-]+$ || $label == -* || $label == *- ]]; then
          bad=1
        fi
      done
    fi
    if [[ $authority == *:* ]]; then
      port=${authority#*:}
      if [[ ! $port =~ ^[0-9]+$ ]]; then
        bad=1
      else
        port=${port#"${port%%[!0]*}"} # without its leading zeros
        if ((${#port} == 0 || ${#port} > 5)) || ((10#$port > 65535)); then bad=1; fi
      fi
    fi
    if ((bad)); then echo "not a host name or IPv4 address with an optional port from 1 to 65535"; fi
  fi
  return 0
}

app_options_check() {
  app_options_verdict=accepted
  app_options_message=""
  app_options_services=0
  app_options_file=""
  app_options_has_file=0
  local arguments=("$@")
  local count=$# end=$# i argument kind value reason name joined
  for ((i = 0; i < count; i++)); do
    if [[ ${arguments[i]} == -- ]]; then
      end=$i
      break
    fi
  done
  app_options_refuse() {
    app_options_verdict=refused
    app_options_message=$1
  }
  # The one FILE; false (with the refusal) for a second one.
  app_options_take_file() {
    if ((!app_options_has_file)); then
      # shellcheck disable=SC2034 # read by ./run.sh
      app_options_file=$1 app_options_has_file=1
      return 0
    fi
    app_options_refuse "one FILE at a time: \"$app_options_file\" and \"$1\""$'\n\n'"$app_options_usage"
    return 1
  }
  # A value is the next word, and none when there is none, it is empty or it
  # starts with "-".
  app_options_value_missing() {
    local next=$(($1 + 1))
    ((next < count)) && [[ -n ${arguments[next]} && ${arguments[next]} != -* ]] && return 1
    app_options_refuse "${arguments[$1]} needs $2"$'\n\n'"$app_options_usage"
  }
  for ((i = 0; i < end; i++)); do
    argument=${arguments[i]}
    kind=""
    [[ -z $argument ]] || kind=${app_option_kinds[$argument]-}
    if [[ -z $kind ]]; then
      joined=""
      for name in "${app_option_names[@]}"; do
        [[ ${app_option_kinds[$name]} == directory && $argument == "$name="* ]] && joined=$name
      done
      if [[ -n $joined ]]; then
        if [[ $argument == "$joined=" ]]; then
          app_options_refuse "$joined needs $app_options_directory_value"$'\n\n'"$app_options_usage"
          return 0
        fi
      elif [[ $argument == --* ]]; then
        app_options_refuse "unknown option \"$argument\""$'\n\n'"$app_options_usage"
        return 0
      elif [[ $argument == -* ]]; then
        app_options_refuse "unknown launch argument \"$argument\""$'\n\n'"$app_options_usage"
        return 0
      else
        app_options_take_file "$argument" || return 0
      fi
      continue
    fi
    case $kind in
      help)
        app_options_verdict=help
        return 0
        ;;
      flag | launch) ;;
      directory)
        app_options_value_missing "$i" "$app_options_directory_value" && return 0
        i=$((i + 1))
        ;;
      service-url)
        app_options_value_missing "$i" "a URL ($app_options_expected_url)" && return 0
        i=$((i + 1))
        reason=$(app_options_url_reason "${arguments[i]}")
        if [[ -n $reason ]]; then
          app_options_refuse "$argument \"${arguments[i]}\": $reason ($app_options_expected_url)"
          return 0
        fi
        app_options_services=$((app_options_services + 1))
        ;;
      service) app_options_services=$((app_options_services + 1)) ;;
    esac
  done
  # After "--" every word is a file, whatever it starts with.
  for ((i = end + 1; i < count; i++)); do
    app_options_take_file "${arguments[i]}" || return 0
  done
  if ((app_options_services > 1)); then
    local services=()
    for name in "${app_option_names[@]}"; do
      [[ ${app_option_kinds[$name]} == service || ${app_option_kinds[$name]} == service-url ]] && services+=("$name")
    done
    local listed
    listed=$(printf '%s, ' "${services[@]:0:${#services[@]}-1}")
    app_options_refuse "${listed%, } and ${services[-1]} exclude each other"
  fi
  return 0
}

# Why the app cannot import FILE, in the words its import gives when the
# file is named at start ("tabulo: did not import FILE: REASON"): the reasons
# of its read of a regular file (app/TabuloIO.cc over platform/storage/
# FileBuffer.h), which opens the file without blocking and then refuses what
# is no regular file. Nothing when FILE opens as a regular file: what is in
# it is the import's affair. The app takes FILE from the directory it runs
# in, as this does, and as a path: "file:///x.csv" names no file there.
app_file_reason() {
  local file=$1 failure
  if [[ -z $file ]]; then
    # No path at all: the app hands its document list the URL "file://",
    # which names no file and which the list passes over.
    echo "the document list did not import it"
    return 0
  fi
  # What opens but is no regular file (a directory, a FIFO, a device) is
  # told apart without opening it here: a FIFO's open would wait for a
  # writer. A socket, which does not open, is told by the open below.
  if [[ -e $file && ! -f $file && ! -S $file ]]; then
    if [[ -r $file ]]; then
      echo "not a regular file"
    else
      echo "cannot read the file: Permission denied"
    fi
    return 0
  fi
  # The open's error as the app words it (the C library's text: the app sets
  # no locale): a missing file is one it cannot open, any other failure one
  # it cannot read.
  failure=$(
    LC_ALL=C
    { : <"$file"; } 2>&1
  ) && return 0
  failure=${failure##*: }
  if [[ $failure == "No such file or directory" ]]; then
    echo "cannot open the file: $failure"
  else
    echo "cannot read the file: $failure"
  fi
}

# The data directory the app would take for ARGUMENTS (an accepted command
# line), as it chooses it: the first --data-dir among the options (before
# "--"), else TABULO_DATA_DIR, else $XDG_DATA_HOME/tabulo (an absolute
# XDG_DATA_HOME), else ~/.local/share/tabulo; nothing when it has none.
app_data_directory() {
  local argument next=0
  for argument in "$@"; do
    [[ $argument == -- ]] && break
    if ((next)); then
      echo "$argument"
      return 0
    fi
    case $argument in
      --data-dir) next=1 ;;
      --data-dir=*)
        echo "${argument#--data-dir=}"
        return 0
        ;;
    esac
  done
  if [[ -n ${TABULO_DATA_DIR:-} ]]; then
    echo "$TABULO_DATA_DIR"
  elif [[ ${XDG_DATA_HOME:-} == /* ]]; then
    echo "$XDG_DATA_HOME/tabulo"
  elif [[ -n ${HOME:-} ]]; then
    echo "$HOME/.local/share/tabulo"
  fi
}

# Whether a running Tabulo holds DIRECTORY: the app holds an exclusive lock
# on its .lock file for as long as it runs there (platform/storage/Paths.cc).
app_data_directory_held() {
  [[ -f $1/.lock ]] && command -v flock >/dev/null || return 1
  local status=0
  flock --nonblock --conflict-exit-code 75 "$1/.lock" true 2>/dev/null || status=$?
  ((status == 75))
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  # As strict as ./run.sh, which sources this file.
  set -euo pipefail
  app_options_check "$@"
  case $app_options_verdict in
    help) printf '%s' "$app_options_usage" ;;
    refused)
      printf 'tabulo: %s\n' "$app_options_message" >&2
      exit 2
      ;;
  esac
fi
