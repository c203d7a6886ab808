#!/usr/bin/perl
# Fails on a lambda with a capture by value written in a statement's co_await expression: g++ 12
# destroys such a temporary twice, so what it captured (a shared pointer, a future) is released once
# too often and freed while still held. Such a lambda is named first and the name passed in.
# Captures by reference and `this` are let through. Usage: check-co-await.pl FILE...
use strict;
use warnings;

my $failed = 0;
my %seen;
for my $file (@ARGV) {
  open(my $fh, '<', $file) or die "$file: $!\n";
  local $/;
  my $src = <$fh>;
  close $fh;
  my $code = blank($src);
  while ($code =~ /\bco_await\b/g) {
    my ($start, $end) = expression_span($code, pos($code) - length('co_await'));
    my $expr = substr($code, $start, $end - $start);
    while ($expr =~ /\[/g) {
      my $at = pos($expr) - 1;
      my $before = substr($expr, 0, $at);
      next if $before =~ /[\w\])>"'\[]\s*$/;    # a subscript, or an attribute
      next if substr($expr, $at + 1, 1) eq '[';
      my $close = matching($expr, $at);
      next if $close < 0;
      my $rest = substr($expr, $close + 1);
      next unless $rest =~ /^\s*(\(|\{|<|mutable\b|->|noexcept\b|constexpr\b)/;
      my $captures = substr($expr, $at + 1, $close - $at - 1);
      for my $capture (split_top($captures)) {
        $capture =~ s/^\s+|\s+$//g;
        next if $capture eq '' || $capture eq '&' || $capture eq 'this' || $capture =~ /^&/;
        my $line = 1 + (substr($code, 0, $start + $at) =~ tr/\n//);
        next if $seen{"$file:$line:$capture"}++;
        print "$file:$line: a lambda inside a co_await expression captures `$capture` by value: name it first\n";
        $failed = 1;
      }
    }
  }
}
exit $failed;

# The text with comments and literals replaced by spaces, line breaks kept.
sub blank {
  my ($s) = @_;
  $s =~ s{
      (//[^\n]*)
    | (/\*.*?\*/)
    | (R"([^(\s]*)\(.*?\)\4")
    | ("(?:\\.|[^"\\\n])*")
    | ((?<![0-9A-Fa-f])'(?:\\.|[^'\\\n])*')
  }{ my $m = $&; $m =~ s/[^\n]/ /g; $m }gsex;
  return $s;
}

# The full expression around the co_await at `at`: back to the statement's start, on to its end
# (a condition's block is not part of it).
sub expression_span {
  my ($s, $at) = @_;
  my ($depth, $from) = (0, 0);
  for (my $i = $at - 1; $i >= 0; $i--) {
    my $c = substr($s, $i, 1);
    # A block ends right before the statement: what follows it is a word, not more of an expression.
    if ($c eq '}' && $depth == 0 && substr($s, $i + 1, 256) =~ /^\s*[A-Za-z_]/) { $from = $i + 1; last }
    if ($c =~ /[)\]}]/) { $depth++ }
    elsif ($c =~ /[(\[]/) { $depth-- if $depth > 0 }
    elsif ($c eq '{') { if ($depth == 0) { $from = $i + 1; last } $depth-- }
    elsif ($c eq ';' && $depth == 0) { $from = $i + 1; last }
  }
  my ($to, $closed) = (length($s), 0);
  $depth = 0;
  for (my $i = $at; $i < length($s); $i++) {
    my $c = substr($s, $i, 1);
    if ($c =~ /[)\]]/) { if ($depth == 0) { $closed = 1 } else { $depth-- } }
    elsif ($c eq '}') { if ($depth == 0) { $to = $i; last } $depth-- }
    elsif ($c eq '{') { if ($depth == 0 && $closed) { $to = $i; last } $depth++ }
    elsif ($c =~ /[(\[]/) { $depth++ }
    elsif ($c eq ';' && $depth == 0) { $to = $i; last }
  }
  return ($from, $to);
}

sub matching {
  my ($s, $open) = @_;
  my $depth = 0;
  for (my $i = $open; $i < length($s); $i++) {
    my $c = substr($s, $i, 1);
    if ($c =~ /[([{]/) { $depth++ }
    elsif ($c =~ /[)\]}]/) { return $i if --$depth == 0 }
  }
  return -1;
}

sub split_top {
  my ($s) = @_;
  my @out;
  my ($depth, $from) = (0, 0);
  for (my $i = 0; $i < length($s); $i++) {
    my $c = substr($s, $i, 1);
    if ($c =~ /[([{<]/) { $depth++ }
    elsif ($c =~ /[)\]}]/ || ($c eq '>' && substr($s, $i - 1, 1) ne '-')) { $depth-- if $depth > 0 }
    elsif ($c eq ',' && $depth == 0) { push @out, substr($s, $from, $i - $from); $from = $i + 1 }
  }
  push @out, substr($s, $from);
  return @out;
}
