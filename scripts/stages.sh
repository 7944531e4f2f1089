# Sourced by the set-up scripts: announces each stage on standard error with the time since the
# first of them started (they run one another and share that clock), and says how long it took.

# Tenths of a second since the epoch.
stage_clock() {
    local now=${EPOCHREALTIME:-}
    if [ -n "$now" ]; then
        now=${now/[.,]/}
        echo $((10#$now / 100000))
    else
        echo $(($(date +%s) * 10))
    fi
}

# A span of tenths as 4.2s, or 3m07s from a minute on.
stage_span() {
    local tenths=$1
    if ((tenths < 600)); then
        printf '%d.%ds' $((tenths / 10)) $((tenths % 10))
    else
        printf '%dm%02ds' $((tenths / 600)) $((tenths / 10 % 60))
    fi
}

: "${KESTROVAN_STAGES_START:=$(stage_clock)}"
export KESTROVAN_STAGES_START
stage_started=

# stage_end: closes the open stage, if any, with its duration.
stage_end() {
    [ -n "$stage_started" ] || return 0
    echo "    done in $(stage_span $(($(stage_clock) - stage_started)))" >&2
    stage_started=
}

# stage TEXT: closes the open stage and opens the next one.
stage() {
    stage_end
    stage_started=$(stage_clock)
    local elapsed=$(((stage_started - KESTROVAN_STAGES_START) / 10))
    printf '==> [%d:%02d] %s\n' $((elapsed / 60)) $((elapsed % 60)) "$*" >&2
}
