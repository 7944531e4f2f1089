"""Entry point of `python -m kestrovan`: runs the command-line application."""


def run() -> None:
    from kestrovan.cli.main import run_program

    run_program(prog_name="kestrovan")


if __name__ == "__main__":
    run()
